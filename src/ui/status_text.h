// The words of the window's status line, made from what the window knows of the run. Pure
// functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/update_channel.h"

// What the window knows of a run under way.
struct RunningStatus {
    std::string caption;          // the caption's words
    std::int64_t done = 0;        // work units done of
    std::int64_t total = 0;       // the total, 0 until it is known
    double bytesPerSecond = 0;    // 0 while unknown
    int fileNumber = 0;           // the file on its way, 0 before the first
    int files = 0;                // files the run means to fetch, 0 while unknown
};

// "12.3 MB": megabytes of 10^6 bytes, one decimal; "0.1 MB" for anything under it but 0.
std::string megabytes(std::int64_t bytes);

// Up to two lines: the caption and "file n of m", then "x of y MB, r/s, t left" once the
// total is known (the rate and time only once a rate is).
std::vector<std::string> runningLines(const RunningStatus& status);

// The sentence for a run that ended with errors: the cause of its first error, looked up in
// one table by how its transfer failed and by the words of its reason, and what to do.
// `bytesNeeded` is what the disk lacked, for a full disk.
std::string failureSentence(const RunSummary& summary, std::int64_t bytesNeeded);

// What the line says once a run has ended: "Up to date", "Updated: N files, X MB", or the
// failure sentence with where the log is: `logPath`, or, when `logProblem` is not empty, that
// no log could be written and why. After a check of the files, its verdict, with where the log
// is when it found anything wrong.
std::string endText(const RunSummary& summary, std::int64_t bytesNeeded, const std::string& logPath,
                    const std::string& logProblem);

// The text after a Stop.
inline constexpr const char* kStoppedText = "Stopped";
