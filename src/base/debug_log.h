// "debug.log": one fixed line per step, written by both threads.
#pragma once

#include <string>

// Creates the log. A log already at `path` (the previous run's) is kept as `path` + ".1" first,
// in place of an older one there; when it cannot be moved it is emptied, said in the new log
// ("startUp: cannot keep the previous log as debug.log.1: ..."). When the log cannot be created,
// logging does nothing and the program runs on (logFileProblem says why). Main thread, at
// start-up.
void openLog(const std::string& path);
void closeLog();

// "" while the log is open, or since no openLog; else why the last openLog could not create it
// (the system's reason, "Permission denied"). Any thread.
std::string logFileProblem();

// Appends `text` and a line end. Safe from any thread: each line is written whole and reaches the
// file at once, so it survives however the process ends.
void logLine(const std::string& text);

// "<step>: <text>", the line of one step (a name from base/log_texts.h): stepLine builds it for a
// caller that logs it later, logStep logs it as logLine does.
std::string stepLine(const char* step, const std::string& text);
void logStep(const char* step, const std::string& text);

// A URL fit for the log: its password, if it carries one, replaced by "***".
std::string maskUrl(const std::string& url);
