// Where the program lives.
#pragma once

#include <string>

// The program's directory as an absolute path ending in the separator. Set once by start-up on the
// main thread before any worker exists; made current again after every stop of the worker.
extern std::string programDir;

// The absolute directory of the executable named by argv[0], ending in the separator. A relative
// directory part is resolved against the current directory, so the result stays valid after the
// current directory changes; a bare program name (found on the search path) falls back to the
// executable's own path. Empty when neither gives a directory.
std::string findProgramDir(const char* argv0);

// The files the running program keeps in programDir, which nothing of the remote tree replaces.
inline constexpr const char* LOG_FILE_NAME = "debug.log";
inline constexpr const char* LOCK_FILE_NAME = "upd.lock";

// Whether `name` in programDir is one of the running program's own files, as the platform
// compares names.
bool isProgramFile(const std::string& name);
