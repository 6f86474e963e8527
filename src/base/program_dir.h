// Where the program lives.
#pragma once

#include <string>

// The program's directory as an absolute path ending in the separator. Set once by start-up on the
// main thread before any worker exists, and made the current directory then, once: every file
// of the program is named by its path from here.
extern std::string programDir;

// The real directory of the executable `executable` (platform::executablePath(), links
// resolved), absolute and ending in the separator. Only when the system cannot name the
// executable (empty) does argv[0] decide: its path with links resolved against the
// directory the program was started in, so the result stays valid once the program directory is
// made current. Empty when neither
// gives a directory.
std::string findProgramDir(const std::string& executable, const char* argv0);

// The files the running program keeps in programDir, which nothing of the remote tree replaces:
// the walk passes over them at the top, and a manifest that names one is refused (see
// isProgramOwnName in trust/manifest.h, which adds what the last update left).
inline constexpr const char* LOG_FILE_NAME = "debug.log";
inline constexpr const char* LOCK_FILE_NAME = "upd.lock";
// The temporaries this program has made and not yet renamed into place or removed (see
// platform::openTemporaryJournal).
inline constexpr const char* JOURNAL_FILE_NAME = "upd.journal";
// The files the last switch replaced, kept to put the release before back (update/previous_release.h).
inline constexpr const char* PREVIOUS_RELEASE_DIR = "upd-previous";
inline constexpr const char* RUNNING_PROGRAM_FILES[] = {LOG_FILE_NAME, LOCK_FILE_NAME, JOURNAL_FILE_NAME,
                                                        PREVIOUS_RELEASE_DIR};

// Whether `name` in programDir is one of RUNNING_PROGRAM_FILES, as the platform compares names.
bool isProgramFile(const std::string& name);
