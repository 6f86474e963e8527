#include "app/command_line.h"

#include <algorithm>
#include <string_view>

namespace {

struct Option {
    std::string_view word;
    Mode mode;
    std::string_view help;
};

constexpr Option kOptions[] = {
    {"--no-window", Mode::NoWindow, "one update without a window, progress on stderr"},
    {"--check", Mode::Check, "say whether an update is waiting and what it would cost; changes nothing"},
    {"--restore-previous", Mode::RestorePrevious,
     "put back the release before the last update, asking no server; it stays until an update"},
    {"--help", Mode::Help, "this text"},
    {"--version", Mode::Version, "the version, the publisher key's id and the libraries' versions"},
};

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    if (argc <= 1) return line;
    if (argc > 2) {
        line.mode = Mode::Invalid;
        line.problem = "one option at a time (" + std::string(argv[1]) + " " + argv[2] + ")";
        return line;
    }
    const std::string_view word = argv[1] != nullptr ? argv[1] : "";
    for (const Option& option : kOptions) {
        if (word == option.word) {
            line.mode = option.mode;
            return line;
        }
    }
    line.mode = Mode::Invalid;
    line.problem = "unknown option " + std::string(word);
    return line;
}

std::string helpText() {
    std::string text = "Usage: upd [OPTION]\n"
                       "Brings the directory upd lives in up to date; without an option in its window.\n\n";
    for (const Option& option : kOptions) {
        std::string word(option.word);
        word.resize(std::max<std::size_t>(word.size() + 1, 14), ' ');
        text += "  " + word + std::string(option.help) + "\n";
    }
    text += "\nExit status: 0 up to date; 1 the update is incomplete (--check: an error);\n"
            "2 could not start (a bad bin/host.ini, another updater running here, a directory\n"
            "that cannot be written, an unknown option); 100 (--check) an update is waiting.\n"
            "debug.log beside the program says what happened; debug.log.1 is the run before.\n";
    return text;
}
