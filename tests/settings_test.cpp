/*
 * Checks how a download cap and the rule about metered connections are read from text: a bare
 * rate, the content of a settings file, and the words of a command line. Each test walks a table
 * of inputs held in memory, and a trace names the row that failed. The rate syntax is covered in
 * full by the first table; the other two use a few rates to see that the value gets through and
 * that a bad one is reported with the place it came from. Refused input is expected back as a
 * problem text, not as an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "base/rate_text.h"
#include "base/settings_file.h"

namespace {

// Zero can stand for a refusal because the least rate accepted is 1024. So 1.5M is 1.5 * 1048576 =
// 1572864, while 0.25k is 256 and refused. The last two rows fail differently: the twenty digits
// do not fit in 64 bits, whereas 1048577M does fit and is turned down for its size.
TEST(RateText, ReadsBytesPerSecondWithUnits) {
    struct Case {
        std::string_view text;
        std::uint64_t expected;  // 0: refused
        const char* why;
    } cases[] = {
        {"300k", 300 * 1024, "k is KiB"},
        {"300K", 300 * 1024, "either case"},
        {"2M", 2 * 1024 * 1024, "M is MiB"},
        {"2m", 2 * 1024 * 1024, "either case"},
        {"1.5M", 1572864, "a fraction of the unit"},
        {"0.25k", 0, "a fraction that comes to less than the least rate"},
        {"65536", 65536, "bytes per second without a unit"},
        {"1024", 1024, "the least rate itself"},
        {"1023", 0, "below the least rate"},
        {"0", 0, "no rate at all"},
        {"", 0, "nothing"},
        {"k", 0, "a unit without a number"},
        {"2 M", 0, "a space inside"},
        {"-1k", 0, "a sign"},
        {"2MB", 0, "a unit spelled otherwise"},
        {"1e6", 0, "an exponent"},
        {"2.k", 0, "a point with no digit after it"},
        {"2.5.1M", 0, "two points"},
        {"99999999999999999999", 0, "a number past any rate"},
        {"1048577M", 0, "past the most"},
    };
    for (const Case& c : cases) {
        // The quotes make an empty text or an inner space visible, and the text tells apart the
        // rows that share a reason.
        SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.text) + "\"");
        RateText rate = parseRate(c.text);
        EXPECT_EQ(rate.bytesPerSecond, c.expected);
        // A problem text and a rate exclude each other: exactly one of them is set for each row.
        EXPECT_EQ(rate.problem.empty(), c.expected != 0) << rate.problem;
    }
}

TEST(SettingsFile, ReadsNameValueLinesAndNamesTheLineOfAProblem) {
    struct Case {
        std::string_view content;
        std::uint64_t rate;
        bool whenUnmetered;
        std::string problem;  // "" : read
        const char* why;
    } cases[] = {
        {"", 0, false, "", "an empty file sets nothing"},
        {"max-rate = 2M\nwhen-unmetered = yes\n", 2 * 1024 * 1024, true, "", "both settings"},
        {"# a comment\n\n  max-rate=300k  \r\nwhen-unmetered\t=\tno", 300 * 1024, false, "",
         "comments, blank lines, spaces, tabs, CR LF and no final line end"},
        {"max-rate = 2Q\n", 0, false, "bin/upd.ini line 1: max-rate \"2Q\": a rate is", "a rate that does not read"},
        {"\n# x\nwhen-unmetered = maybe\n", 0, false,
         "bin/upd.ini line 3: when-unmetered \"maybe\": the value is yes or no", "counted lines include blank ones"},
        {"max_rate = 2M\n", 0, false, "bin/upd.ini line 1: unknown setting \"max_rate\"", "an unknown name"},
        {"max-rate = 2M\nmax-rate = 3M\n", 0, false, "bin/upd.ini line 2: max-rate is set twice", "a name twice"},
        {"https://example.org/\n", 0, false, "bin/upd.ini line 1: \"https://example.org/\" is no setting",
         "a URL meant for host.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Settings settings = parseSettings(c.content);
        // An empty prefix would match any text, so rows that should read are compared with the
        // whole problem.
        if (c.problem.empty()) {
            EXPECT_EQ(settings.problem, "");
        } else {
            // Only the start is fixed, which leaves the rest of the message free to change. A
            // problem shorter than the prefix makes substr return all of it, and the comparison
            // fails without throwing.
            EXPECT_EQ(settings.problem.substr(0, c.problem.size()), c.problem) << settings.problem;
        }
        EXPECT_EQ(settings.maxBytesPerSecond, c.rate);
        EXPECT_EQ(settings.whenUnmetered, c.whenUnmetered);
    }
}

// Whether the cap is allowed depends on the mode, and the mode may be the last word, as in the row
// that ends with --no-window. It can therefore be settled only after all the words are read.
TEST(CommandLine, TakesTheCapAndTheMeteredRuleWithNoWindowOnly) {
    struct Case {
        std::vector<const char*> words;
        Mode mode;
        std::uint64_t rate;
        bool whenUnmetered;
        std::string problem;  // the start of it; "" for none
        const char* why;
    } cases[] = {
        {{}, Mode::Window, 0, false, "", "the window"},
        {{"--no-window"}, Mode::NoWindow, 0, false, "", "a windowless run"},
        {{"--no-window", "--max-rate", "300k"}, Mode::NoWindow, 300 * 1024, false, "", "a cap after the mode"},
        {{"--when-unmetered", "--max-rate", "2M", "--no-window"}, Mode::NoWindow, 2 * 1024 * 1024, true, "",
         "in any order"},
        {{"--no-window", "--max-rate", "2Q"}, Mode::Invalid, 0, false, "--max-rate \"2Q\": a rate is",
         "a rate that does not read"},
        {{"--no-window", "--max-rate"}, Mode::Invalid, 0, false, "--max-rate needs a rate", "no rate after it"},
        {{"--no-window", "--max-rate", "1M", "--max-rate", "2M"}, Mode::Invalid, 0, false, "--max-rate given twice",
         "two caps"},
        {{"--max-rate", "1M"}, Mode::Invalid, 0, false, "--max-rate and --when-unmetered go with --no-window",
         "a window run reads its cap from bin/upd.ini"},
        {{"--check", "--when-unmetered"}, Mode::Invalid, 0, false, "--max-rate and --when-unmetered go with",
         "a check downloads nothing anyway"},
        {{"--check", "--no-window"}, Mode::Invalid, 0, false, "one option at a time (--check --no-window)",
         "two modes"},
        {{"--no-window", "--fast"}, Mode::Invalid, 0, false, "unknown option --fast", "an unknown word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The program's name takes index 0, so a row with no words gives a count of 1 and means
        // the window. No null pointer follows the last word; the count alone marks the end.
        std::vector<const char*> argv{"upd"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.mode, c.mode) << line.problem;
        EXPECT_EQ(line.problem.substr(0, c.problem.size()), c.problem) << line.problem;
        // In a refused row the rate and the flag are mere fillers: the row with 1M and 2M lists 0,
        // and nothing is claimed about what the parser leaves there.
        if (c.mode != Mode::Invalid) {
            EXPECT_EQ(line.maxBytesPerSecond, c.rate);
            EXPECT_EQ(line.whenUnmetered, c.whenUnmetered);
        }
    }
}

}  // namespace
