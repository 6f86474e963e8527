// "debug.log": one fixed line per step, written by both threads.
#pragma once

#include <string>

// Creates or empties the log. When it cannot be created, logging does nothing and the program
// runs on. Main thread, at start-up.
void openLog(const std::string& path);
void closeLog();

// Why the log could not be created ("" when it was, or before openLog), for the window to say
// instead of pointing at a file that is not there. Any thread.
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
