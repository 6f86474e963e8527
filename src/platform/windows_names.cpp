// What Windows refuses in a name, on every platform: the run on Windows passes over such a name,
// and the publisher's tool refuses to record one wherever it runs.
#include "platform/platform.h"

#include <cctype>
#include <cstring>

namespace platform {

std::string windowsNameFault(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (!isUtf8(name)) return "it is not valid UTF-8, the encoding every name from the server is read in";
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character, which Windows names cannot";
        if (std::strchr("\\/:*?\"<>|", c) != nullptr)
            return std::string("it holds \"") + c + "\", which Windows names cannot";
    }
    if (name.back() == '.') return "it ends in a dot, which Windows drops";
    if (name.back() == ' ') return "it ends in a space, which Windows drops";
    // Windows takes a name for a device by the part before its first dot, spaces at its end
    // dropped: "aux.txt" and "NUL .log" are devices too.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* device : devices) {
        if (base == device) return std::string("Windows takes it for the device ") + device;
    }
    return "";
}

}  // namespace platform
