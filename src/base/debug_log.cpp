#include "base/debug_log.h"

#include <cstdio>
#include <mutex>

#include "base/log_texts.h"
#include "platform/platform.h"

namespace {
std::FILE* logFile = nullptr;
std::mutex logMutex;
std::string openProblem;

// The run that failed yesterday is the one support asks for, so one earlier log is kept beside
// the new one. "" or why it could not be.
std::string keepPreviousLog(const std::string& path) {
    if (!platform::fileSize(path).has_value()) return "";
    const std::string previous = path + ".1";
    // Renaming over an existing file is refused on Windows.
    if (platform::fileSize(previous).has_value() && !platform::removeFile(previous))
        return "cannot remove the older " + previous + ": " + platform::lastErrorText();
    if (!platform::renameFile(path, previous)) return platform::lastErrorText();
    return "";
}
}  // namespace

void openLog(const std::string& path) {
    std::lock_guard lock(logMutex);
    std::string kept = keepPreviousLog(path);
    logFile = platform::openFile(path, "w");
    openProblem = logFile == nullptr ? platform::lastErrorText() : "";
    if (logFile != nullptr && !kept.empty()) {
        std::string line = stepLine(step::startUp, "cannot keep the previous log as " + path + ".1: " + kept) + "\n";
        std::fputs(line.c_str(), logFile);
        std::fflush(logFile);
    }
}

std::string logFileProblem() {
    std::lock_guard lock(logMutex);
    return openProblem;
}

void closeLog() {
    std::lock_guard lock(logMutex);
    if (logFile != nullptr) std::fclose(logFile);
    logFile = nullptr;
}

void logLine(const std::string& text) {
    std::lock_guard lock(logMutex);
    if (logFile == nullptr) return;
    std::fputs(text.c_str(), logFile);
    std::fputc('\n', logFile);
    // Flushed per line so that a fatal alert or a crash does not take the last lines with it.
    std::fflush(logFile);
}

std::string stepLine(const char* step, const std::string& text) {
    return std::string(step) + ": " + text;
}

void logStep(const char* step, const std::string& text) {
    logLine(stepLine(step, text));
}

std::string maskUrl(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::string::size_type authorityStart = scheme + 3;
    std::string::size_type authorityEnd = url.find('/', authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    std::string::size_type at = url.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart) return url;
    std::string::size_type colon = url.find(':', authorityStart);
    // A colon after the "@" introduces a port, not a password.
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
