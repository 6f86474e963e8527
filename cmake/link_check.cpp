// The program of a folder library's link check (cmake/folder_library.cmake): it is linked, never
// run. Its worth is the link itself, which must find every symbol the library calls.
int main() { return 0; }
