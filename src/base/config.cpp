#include "base/config.h"

#include <cstdio>
#include <optional>

#include "base/debug_log.h"
#include "base/host_ini_line.h"
#include "base/log_texts.h"
#include "base/text.h"
#include "platform/platform.h"

const char* const DEFAULT_BASE_URL = UPD_DEFAULT_BASE_URL;

namespace {
// A line holds at most this many characters; the rest of a longer line is not read.
constexpr int kMaxUrlChars = 254;
// Mirrors beyond these are not read: each one costs a run that cannot reach it a connection's time.
constexpr std::size_t kMaxMirrors = 8;

constexpr const char* kHostIni = "bin/host.ini";

// The next line of `file` without its line end, cut to kMaxUrlChars (`cut` says so); nothing at
// the end of the file.
std::optional<std::string> nextLine(std::FILE* file, bool& cut) {
    cut = false;
    char line[kMaxUrlChars + 1];
    if (std::fgets(line, sizeof line, file) == nullptr) return std::nullopt;
    std::string read = line;
    if (!read.empty() && read.back() == '\n') {
        read.pop_back();
    } else {
        // The rest of a long line belongs to it, not to the next.
        for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
            if (c != '\r') cut = true;
        }
    }
    // A file written with CR LF on another platform must still give the bare URL.
    return std::string(text::withoutCr(read));
}

// Line `number` of host.ini as a base URL, into `url`; "" or why the run cannot start from it.
std::string takeLine(const std::string& line, bool cut, int number, std::string& url) {
    std::string where = std::string(kHostIni) + " line " + std::to_string(number) + ": ";
    if (cut) return where + "longer than " + std::to_string(kMaxUrlChars) + " characters";
    HostIniLine checked = checkHostIniLine(line);
    if (!checked.problem.empty()) return where + checked.problem;
    if (checked.slashAdded)
        logStep(step::loadBaseUrl, where + maskUrl(line) + " does not end in \"/\"; taken as the directory " +
                maskUrl(checked.url));
    url = checked.url;
    return "";
}

}  // namespace

Config loadConfig() {
    Config config;
    std::FILE* file = platform::openFile(kHostIni, "r");
    if (file == nullptr) return config;
    bool cut = false;
    for (int number = 1; config.mirrorUrls.size() < kMaxMirrors; ++number) {
        std::optional<std::string> line = nextLine(file, cut);
        if (!line) break;
        std::string url;
        config.problem = takeLine(*line, cut, number, url);
        if (!config.problem.empty()) break;
        if (number == 1)
            config.baseUrl = url;
        else
            config.mirrorUrls.push_back(url);
    }
    std::fclose(file);
    if (!config.problem.empty()) {
        config.baseUrl = DEFAULT_BASE_URL;
        config.mirrorUrls.clear();
    }
    return config;
}
