#include "base/config.h"

#include <cstdio>
#include <optional>

#include "base/text.h"
#include "platform/platform.h"

const char* const DEFAULT_BASE_URL = UPD_DEFAULT_BASE_URL;

namespace {
// A line holds at most this many characters; the rest of a longer line is not read.
constexpr int kMaxUrlChars = 254;
// Mirrors beyond these are not read: each one costs a run that cannot reach it a connection's time.
constexpr std::size_t kMaxMirrors = 8;

// The next line of `file` without its line end, cut to kMaxUrlChars; nothing at the end of the file.
std::optional<std::string> nextLine(std::FILE* file) {
    char line[kMaxUrlChars + 1];
    if (std::fgets(line, sizeof line, file) == nullptr) return std::nullopt;
    std::string read = line;
    if (!read.empty() && read.back() == '\n') {
        read.pop_back();
    } else {
        // The rest of a long line belongs to it, not to the next.
        for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
        }
    }
    // A file written with CR LF on another platform must still give the bare URL.
    return std::string(text::withoutCr(read));
}

}  // namespace

Config loadConfig() {
    Config config;
    std::FILE* file = platform::openFile("bin/host.ini", "r");
    if (file == nullptr) return config;
    std::optional<std::string> first = nextLine(file);
    // An empty first line would leave no URL at all; the default is the better guess.
    if (first && !first->empty()) {
        config.baseUrl = *first;
        while (config.mirrorUrls.size() < kMaxMirrors) {
            std::optional<std::string> line = nextLine(file);
            if (!line) break;
            if (!line->empty()) config.mirrorUrls.push_back(*line);
        }
    }
    std::fclose(file);
    return config;
}
