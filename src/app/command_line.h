// What the command line asks for. Main thread, before anything else of the program.
#pragma once

#include <cstdint>
#include <string>

enum class Mode {
    Window,    // no option: the window, as ever
    NoWindow,  // --no-window: one update on stderr, then the exit status says how it went
    Check,     // --check: whether an update is waiting, and what it would cost
    Verify,    // --verify: whether the files are the release installed, each file hashed
    Repair,    // --repair: fetches again what --verify finds changed or missing, nothing else
    RestorePrevious,  // --restore-previous: the release before the last update put back
    Help,      // --help
    Version,   // --version
    Invalid,   // anything else: `problem` says what
};

struct CommandLine {
    Mode mode = Mode::Window;
    // --max-rate RATE (with --no-window): the most the run receives per second over all its
    // connections; 0: not given (bin/upd.ini may set one).
    std::uint64_t maxBytesPerSecond = 0;
    // --when-unmetered (with --no-window): no download on a metered link.
    bool whenUnmetered = false;
    // For Invalid: one line saying what is wrong ("unknown option --nowindow").
    std::string problem;
};

// The mode of `argv[1..argc-1]`: none is the window, one option its mode, and --no-window may
// come with --max-rate RATE and --when-unmetered, in any order. An unknown word, a second mode, a
// rate that does not read, or --max-rate or --when-unmetered without --no-window is Invalid.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help: the options, one a line, and the exit statuses.
std::string helpText();

// The exit statuses of the windowless modes.
inline constexpr int EXIT_UP_TO_DATE = 0;
inline constexpr int EXIT_INCOMPLETE = 1;      // --no-window: the update met errors; --check: an error;
                                               // --restore-previous: nothing was put back
inline constexpr int EXIT_CANNOT_START = 2;    // --no-window, an unknown option; --verify, --repair: no verdict
inline constexpr int EXIT_NOT_THE_RELEASE = 1;  // --verify: a file of the release is changed or missing
inline constexpr int EXIT_UPDATE_WAITING = 100;  // --check: an update is waiting
