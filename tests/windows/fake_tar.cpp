// Stands in for a tar.exe published in the remote tree: if the program ever started it instead of
// Windows' own tar, the file it leaves in the current directory would tell.
#include <cstdio>

int main() {
    std::FILE* mark = std::fopen("fake-tar-ran.txt", "w");
    if (mark != nullptr) std::fclose(mark);
    return 0;
}
