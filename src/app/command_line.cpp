/*
 * Turns the argument vector into one CommandLine and builds the help text from the same option
 * table. Words are read left to right: the two modifiers fill their own fields, any other word has
 * to name a mode, and the first fault ends the parse with an Invalid result. Whether modifiers and
 * mode fit together is judged after the last word. Nothing is printed here; the caller acts on the
 * result.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "base/rate_text.h"

namespace {

struct Option {
    std::string_view word;
    Mode mode;
    std::string_view help;
};

// Row order is the order of the help. The mode in the --max-rate and --when-unmetered rows is
// never used, since modeOption passes over both.
constexpr Option kOptions[] = {
    {"--no-window", Mode::NoWindow, "one update without a window, progress on stderr"},
    {"--max-rate", Mode::NoWindow, "with --no-window: receive at most RATE bytes/s in all (300k, 2M)"},
    {"--when-unmetered", Mode::NoWindow, "with --no-window: on a metered link fetch nothing, say the cost"},
    {"--check", Mode::Check, "say whether an update is waiting and what it would cost; changes nothing"},
    {"--verify", Mode::Verify, "hash every file of the release installed; list what differs"},
    {"--repair", Mode::Repair, "fetch again what --verify finds changed or missing, and nothing else"},
    {"--restore-previous", Mode::RestorePrevious,
     "put back the release before the last update, asking no server; it stays until an update"},
    {"--help", Mode::Help, "this text"},
    {"--version", Mode::Version, "the version, the publisher key's id and the libraries' versions"},
};

constexpr std::string_view kMaxRate = "--max-rate";
constexpr std::string_view kWhenUnmetered = "--when-unmetered";

// Starts from a fresh CommandLine, so no rate or flag read before the fault reaches the caller.
CommandLine invalid(std::string problem) {
    CommandLine line;
    line.mode = Mode::Invalid;
    line.problem = std::move(problem);
    return line;
}

const Option* modeOption(std::string_view word) {
    for (const Option& option : kOptions) {
        if (word == option.word && word != kMaxRate && word != kWhenUnmetered) return &option;
    }
    return nullptr;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    std::string firstMode;
    bool modifierSeen = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry reads as an empty word, which matches no option and so ends as unknown.
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        if (word == kMaxRate) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) return invalid("--max-rate needs a rate (300k, 2M)");
            // Zero stands for "not given", so any other value means an earlier --max-rate was
            // taken.
            if (line.maxBytesPerSecond != 0) return invalid("--max-rate given twice");
            // Steps past the value so that the loop does not read it as an option: in "--max-rate
            // --no-window" the second word is taken as the rate.
            RateText rate = parseRate(argv[++i]);
            if (!rate.problem.empty()) return invalid("--max-rate \"" + std::string(argv[i]) + "\": " + rate.problem);
            line.maxBytesPerSecond = rate.bytesPerSecond;
            modifierSeen = true;
            continue;
        }
        if (word == kWhenUnmetered) {
            line.whenUnmetered = true;
            modifierSeen = true;
            continue;
        }
        const Option* option = modeOption(word);
        if (option == nullptr) return invalid("unknown option " + std::string(word));
        // Repeating the same mode is refused too: "--check --check" fails like "--check --verify".
        if (!firstMode.empty()) return invalid("one option at a time (" + firstMode + " " + std::string(word) + ")");
        firstMode = std::string(word);
        line.mode = option->mode;
    }
    // Has to wait for the end of the loop, because "--max-rate 2M --no-window" names its mode
    // last. Without a mode word the mode is still Window, so a lone modifier is refused here.
    if (modifierSeen && line.mode != Mode::NoWindow)
        return invalid("--max-rate and --when-unmetered go with --no-window (a window run reads bin/upd.ini)");
    return line;
}

std::string helpText() {
    std::string text = "Usage: upd [OPTION]   or   upd --no-window [--max-rate RATE] [--when-unmetered]\n"
                       "Brings the directory upd lives in up to date; without an option in its window.\n\n";
    for (const Option& option : kOptions) {
        std::string word(option.word);
        if (option.word == kMaxRate) word += " RATE";
        // Pads to 18 columns but leaves at least one space: "--check" grows from 7 to 18,
        // "--restore-previous" from 18 to 19.
        word.resize(std::max<std::size_t>(word.size() + 1, 18), ' ');
        text += "  " + word + std::string(option.help) + "\n";
    }
    text += "\nExit status: 0 up to date; 1 the update is incomplete (--check: an error;\n"
            "--verify: a file of the release is changed or missing; --restore-previous: nothing\n"
            "was put back); 2 could not start (a bad\n"
            "bin/host.ini or bin/upd.ini, another updater running here, a directory that cannot\n"
            "be written, an unknown option; --verify, --repair: nothing to check against, such as\n"
            "no update finished here yet); 100 (--check) an update is waiting, (--no-window\n"
            "--when-unmetered) it waits for a link that is not metered.\n"
            "debug.log beside the program says what happened; debug.log.1 is the run before.\n";
    return text;
}
