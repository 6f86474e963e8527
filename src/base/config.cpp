#include "base/config.h"

#include <cstdio>
#include <optional>
#include <string_view>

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
// Each local copy costs every run a look at its directory, however slow the share behind it.
constexpr std::size_t kMaxLocalCopies = 8;

constexpr const char* kHostIni = "bin/host.ini";
constexpr const char* kCaFile = "bin/ca.pem";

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

// "" when bin/ca.pem is missing or holds a certificate, else why it cannot serve: a file meant to
// let the run trust a server must not be passed over unseen.
std::string checkCaFile() {
    std::FILE* file = platform::openFile(kCaFile, "rb");
    if (file == nullptr) {
        if (!platform::fileSize(kCaFile).has_value()) return "";
        return std::string(kCaFile) + " cannot be read: " + platform::lastErrorText();
    }
    // A PEM certificate's first line is within its first few lines; a CA file is a few KB.
    char text[65536];
    std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    if (std::string_view(text, got).find("-----BEGIN CERTIFICATE-----") == std::string_view::npos)
        return std::string(kCaFile) + " holds no certificate: a PEM file has lines \"-----BEGIN CERTIFICATE-----\"";
    return "";
}

// Line `number` of host.ini as a local copy into `config`, when it names one; "" or why the run
// cannot start from it. `taken` says whether the line was a local copy.
std::string takeLocalCopy(const std::string& line, bool cut, int number, bool afterUrl, Config& config, bool& taken) {
    LocalCopyLine local = checkLocalCopyLine(line);
    taken = local.local;
    if (!local.local) return "";
    std::string where = std::string(kHostIni) + " line " + std::to_string(number) + ": ";
    if (cut) return where + "longer than " + std::to_string(kMaxUrlChars) + " characters";
    if (!local.problem.empty()) return where + local.problem;
    if (config.localCopies.size() == kMaxLocalCopies)
        return where + "more than " + std::to_string(kMaxLocalCopies) + " local copies";
    if (afterUrl)
        return where + "the local copy \"" + line + "\" comes after a URL: local copies go before the URLs";
    config.localCopies.push_back(local.path);
    return "";
}

// The local copies, the base URL and the mirrors of host.ini into `config`; its problem when a
// line cannot serve.
void readHostIni(Config& config) {
    std::FILE* file = platform::openFile(kHostIni, "r");
    if (file == nullptr) return;
    bool cut = false;
    bool urlSeen = false;
    for (int number = 1; config.mirrorUrls.size() < kMaxMirrors; ++number) {
        std::optional<std::string> line = nextLine(file, cut);
        if (!line) break;
        bool local = false;
        config.problem = takeLocalCopy(*line, cut, number, urlSeen, config, local);
        if (!config.problem.empty()) break;
        if (local) continue;
        std::string url;
        config.problem = takeLine(*line, cut, number, url);
        if (!config.problem.empty()) break;
        if (!urlSeen)
            config.baseUrl = url;
        else
            config.mirrorUrls.push_back(url);
        urlSeen = true;
    }
    std::fclose(file);
}

}  // namespace

Config loadConfig() {
    Config config;
    readHostIni(config);
    if (config.problem.empty()) config.problem = checkCaFile();
    if (!config.problem.empty()) {
        config.baseUrl = DEFAULT_BASE_URL;
        config.mirrorUrls.clear();
        config.localCopies.clear();
        return config;
    }
    if (platform::fileSize(kCaFile).has_value()) {
        config.caFile = kCaFile;
        logStep(step::loadConfig, "trusting the CAs of " + std::string(kCaFile) + " besides the system's");
    }
    return config;
}
