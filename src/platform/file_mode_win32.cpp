#include "platform/file_mode.h"

namespace platform {

// Windows keeps no execute permission: a program is known by its name, so there is nothing to set.

unsigned processUmask() {
    return 0;
}

void applyExecuteBit(PendingFile&, ExecuteBit) {}

bool executeBitAgrees(const std::string&, ExecuteBit) {
    return true;
}

std::string setExecuteBit(const std::string&, ExecuteBit) {
    return "";
}

}  // namespace platform
