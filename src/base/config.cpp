#include "base/config.h"

#include <cstdio>

#include "platform/platform.h"

const char* const DEFAULT_BASE_URL = UPD_DEFAULT_BASE_URL;
std::string baseUrl;

namespace {
// The first line holds at most this many characters; the rest of a longer line is not read.
constexpr int kMaxUrlChars = 254;
}  // namespace

void loadBaseUrl() {
    baseUrl = DEFAULT_BASE_URL;
    std::FILE* file = platform::openFile("bin/host.ini", "r");
    if (file == nullptr) return;
    char line[kMaxUrlChars + 1];
    if (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // A file written with CR LF on another platform must still give the bare URL.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // An empty first line would leave no URL at all; the default is the better guess.
        if (!text.empty()) baseUrl = text;
    }
    std::fclose(file);
}
