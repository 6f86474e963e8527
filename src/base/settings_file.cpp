/*
 * Reads the settings file whole into memory, then takes it line by line. loadSettings does the
 * reading and hands the text to parseSettings, which passes each line that is neither blank nor a
 * comment to takeSetting. The first problem ends the reading.
 */
#include "base/settings_file.h"

#include <cstdio>

#include "base/rate_text.h"
#include "platform/platform.h"

namespace {

// A settings file is a few lines; more than this is no settings file.
constexpr std::size_t kMostBytes = 64 * 1024;

// Returns a view into the same text. Dropping the '\r' lets a file with CR LF line ends read the
// same.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// One "name = value" line into `settings`; "" or what is wrong with it.
std::string takeSetting(std::string_view line, Settings& settings, bool& rateSeen, bool& unmeteredSeen) {
    // The first "=" divides the line; a later one belongs to the value.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return "\"" + std::string(line) + "\" is no setting: a line reads name = value";
    std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    std::string quoted = "\"" + std::string(value) + "\"";
    if (name == "max-rate") {
        if (rateSeen) return "max-rate is set twice";
        rateSeen = true;
        RateText rate = parseRate(value);
        if (!rate.problem.empty()) return "max-rate " + quoted + ": " + rate.problem;
        settings.maxBytesPerSecond = rate.bytesPerSecond;
        return "";
    }
    if (name == "when-unmetered") {
        // The flag is needed because "when-unmetered = no" leaves the default in place, so the
        // setting alone cannot show that it was given.
        if (unmeteredSeen) return "when-unmetered is set twice";
        unmeteredSeen = true;
        if (value != "yes" && value != "no") return "when-unmetered " + quoted + ": the value is yes or no";
        settings.whenUnmetered = value == "yes";
        return "";
    }
    return "unknown setting \"" + std::string(name) + "\": the settings are max-rate and when-unmetered";
}

}  // namespace

Settings parseSettings(std::string_view content, std::string_view name) {
    Settings settings;
    bool rateSeen = false;
    bool unmeteredSeen = false;
    std::string_view rest = content;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; !rest.empty(); ++number) {
        std::size_t end = rest.find('\n');
        std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "#" opens a comment only at the front of a line: in "max-rate = 2M # cap" it is part of
        // the value, which is then refused.
        if (line.empty() || line.front() == '#') continue;
        std::string problem = takeSetting(line, settings, rateSeen, unmeteredSeen);
        if (!problem.empty()) {
            // A fresh object, so settings taken from earlier lines do not go out beside the
            // problem.
            Settings refused;
            refused.problem = std::string(name) + " line " + std::to_string(number) + ": " + problem;
            return refused;
        }
    }
    return settings;
}

Settings loadSettings() {
    std::FILE* file = platform::openFile(SETTINGS_FILE, "rb");
    if (file == nullptr) {
        Settings settings;
        // No file means the defaults; one that has a size but did not open is a problem.
        if (platform::fileSize(SETTINGS_FILE).has_value())
            settings.problem = std::string(SETTINGS_FILE) + " cannot be read: " + platform::lastErrorText();
        return settings;
    }
    // One byte over the limit, so a longer file shows itself in the count read, while one of
    // exactly 65536 bytes passes.
    std::string content(kMostBytes + 1, '\0');
    std::size_t got = std::fread(content.data(), 1, content.size(), file);
    std::fclose(file);
    if (got > kMostBytes) {
        Settings settings;
        settings.problem = std::string(SETTINGS_FILE) + " is longer than " + std::to_string(kMostBytes) + " bytes";
        return settings;
    }
    // Without the cut, the unread zero bytes would be parsed as a setting.
    content.resize(got);
    return parseSettings(content);
}
