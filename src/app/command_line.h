// What the command line asks for. Main thread, before anything else of the program.
#pragma once

#include <string>

enum class Mode {
    Window,    // no option: the window, as ever
    NoWindow,  // --no-window: one update on stderr, then the exit status says how it went
    Check,     // --check: whether an update is waiting, and what it would cost
    RestorePrevious,  // --restore-previous: the release before the last update put back
    Help,      // --help
    Version,   // --version
    Invalid,   // anything else: `problem` says what
};

struct CommandLine {
    Mode mode = Mode::Window;
    // For Invalid: one line saying what is wrong ("unknown option --nowindow").
    std::string problem;
};

// The mode of `argv[1..argc-1]`: none is the window, one option its mode; an unknown word, or a
// second one, is Invalid.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help: the options, one a line, and the exit statuses.
std::string helpText();

// The exit statuses of the windowless modes.
inline constexpr int EXIT_UP_TO_DATE = 0;
inline constexpr int EXIT_INCOMPLETE = 1;      // --no-window: the update met errors; --check: an error;
                                               // --restore-previous: nothing was put back
inline constexpr int EXIT_CANNOT_START = 2;    // --no-window, and an unknown option
inline constexpr int EXIT_UPDATE_WAITING = 100;  // --check: an update is waiting
