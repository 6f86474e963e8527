#include <sys/stat.h>


#include "platform/file_mode.h"

namespace platform {

namespace {

// The umask can only be read by setting it; it is set straight back.
unsigned currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

void applyExecuteBit(PendingFile& file, ExecuteBit bit) {
    file.mode = modeUnder(file.mode & 07777, currentUmask(), bit);
}

bool executeBitAgrees(const std::string& name, ExecuteBit bit) {
    struct stat st{};
    if (bit == ExecuteBit::AsItIs || lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const unsigned mode = st.st_mode & 07777;
    return modeUnder(mode, currentUmask(), bit) == mode;
}

std::string setExecuteBit(const std::string& name, ExecuteBit bit) {
    struct stat st{};
    if (lstat(name.c_str(), &st) != 0) return lastErrorText();
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const unsigned mode = st.st_mode & 07777;
    const unsigned wanted = modeUnder(mode, currentUmask(), bit);
    if (wanted != mode && chmod(name.c_str(), static_cast<mode_t>(wanted)) != 0) return lastErrorText();
    return "";
}

}  // namespace platform
