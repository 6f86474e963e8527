// Replacing a file whole, the same on every platform: it is the streaming replacement with all
// its bytes at once.
#include "platform/platform.h"

namespace platform {

std::string replaceFile(const std::string& name, const char* data, std::size_t size) {
    PendingFile file;
    std::string error = beginReplacement(name, file);
    if (!error.empty()) return error;
    error = appendToReplacement(file, data, size);
    if (!error.empty()) {
        abandonReplacement(file);
        return error;
    }
    return finishReplacement(file);
}

}  // namespace platform
