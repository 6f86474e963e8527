#include <sys/stat.h>


#include "platform/file_mode.h"

namespace platform {

unsigned processUmask() {
    // The umask can only be read by setting it, and setting it twice a file shows in a run of
    // thousands; the program never changes it, so it is read once, and the moment in which it is
    // 0 (a file another thread made then would miss it) comes once a process.
    static const unsigned mask = [] {
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<unsigned>(mask);
    }();
    return mask;
}

void applyExecuteBit(PendingFile& file, ExecuteBit bit) {
    file.mode = modeUnder(file.mode & 07777, processUmask(), bit);
}

bool executeBitAgrees(const std::string& name, ExecuteBit bit) {
    struct stat st{};
    if (bit == ExecuteBit::AsItIs || lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const unsigned mode = st.st_mode & 07777;
    return modeUnder(mode, processUmask(), bit) == mode;
}

std::string setExecuteBit(const std::string& name, ExecuteBit bit) {
    struct stat st{};
    if (lstat(name.c_str(), &st) != 0) return lastErrorText();
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const unsigned mode = st.st_mode & 07777;
    const unsigned wanted = modeUnder(mode, processUmask(), bit);
    if (wanted != mode && chmod(name.c_str(), static_cast<mode_t>(wanted)) != 0) return lastErrorText();
    return "";
}

}  // namespace platform
