// A Stop in the middle of a big file keeps what arrived, and the next Update, in the same process
// or after a new start, resumes after it when the server's file is still the one those bytes came
// from; a file that changed in between comes from its first byte. The server is the fault server
// sending at about 1 MB/s, which counts the bytes of every data connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/publishing.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 3u << 20;
// The stop comes once at least this much of the file is on the disk.
constexpr std::uintmax_t kStopAfter = kSize / 2;

// The journal that start-up opens, for as long as the object lives.
class OpenJournal {
public:
    explicit OpenJournal(std::string path) : path_(std::move(path)) { reopen(); }
    ~OpenJournal() { platform::closeTemporaryJournal(); }
    // As a new start of the program does.
    void reopen() { EXPECT_TRUE(platform::openTemporaryJournal(path_).problem.empty()); }

private:
    std::string path_;
};

// The size of the largest temporary in `dir`, 0 when there is none.
std::uintmax_t largestTemporary(const std::string& dir) {
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (platform::isReplacementTemporary(entry.path().filename().string()))
            largest = std::max(largest, entry.file_size(error));
    }
    return largest;
}

std::vector<std::string> temporariesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (platform::isReplacementTemporary(name)) names.push_back(name);
    }
    return names;
}

// The bytes the server's data connections sent, all told.
std::uintmax_t bytesSent(const std::string& sentLog) {
    std::ifstream in(sentLog);
    std::uintmax_t total = 0;
    for (std::uintmax_t n; in >> n;) total += n;
    return total;
}

bool holds(const std::vector<std::string>& lines, std::size_t from, const std::string& text) {
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

enum class Change { None, SameSize, OtherSize };

void setAge(const std::string& path, int minutes) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

}  // namespace

TEST(ResumeAfterStop, AStoppedFileIsResumedOnlyWhileTheServersFileIsTheSame) {
    struct Case {
        const char* why;
        bool signedTree;  // judged by the manifest's hash, else by the server's modification time
        bool newStart;    // the second run after a new start of the program, else in the same process
        Change change;    // what the server's file became between the two runs
        const char* says;  // what a line of the second run holds
        bool resumed;      // the server sends the file about once
    };
    const Case cases[] = {
        {"listing, same process", false, false, Change::None, "downloadFile: resuming big.bin after the ", true},
        {"listing, new start", false, true, Change::None, "downloadFile: resuming big.bin after the ", true},
        // The kept bytes pass for the file's beginning until the server gives another time.
        {"listing, replaced by a file of the same size", false, true, Change::SameSize,
         "downloadFile: retrying big.bin at 0: the file changed on the server since the try before", false},
        {"listing, replaced by a longer file", false, true, Change::OtherSize,
         "downloadFile: big.bin: the bytes kept from before are dropped: ", false},
        {"manifest, same process", true, false, Change::None, "downloadFile: resuming big.bin after the ", true},
        {"manifest, new start", true, true, Change::None, "downloadFile: resuming big.bin after the ", true},
        {"manifest, another release of the file", true, true, Change::SameSize,
         "downloadFile: big.bin: the bytes kept from before are dropped: the manifest signs other bytes now", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir remote, parent, logs;
        const std::string prog = parent / "prog";
        fs::create_directory(prog);
        writeFile(remote / "big.bin", pattern(kSize, 3));
        writeFile(remote / "small.txt", "beside it\n");
        setAge(remote / "big.bin", 60);
        if (c.signedTree) publishManifest(remote.path(), 1);
        const std::string sentLog = logs / "sent";
        FtpServer server(FtpServerKind::Fault, remote.path(), "slow", {"--sent-log", sentLog});
        ASSERT_TRUE(server.ok()) << server.errorText();
        OpenJournal journal(prog + "/upd.journal");

        auto first = std::make_unique<EngineRun>(prog, server.url());
        if (c.signedTree) first->config.publisherKey = fixtureKey("test");
        first->start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (largestTemporary(prog) < kStopAfter && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first->stop();
        std::vector<std::string> log = first->log();
        ASSERT_TRUE(holds(log, 0, " bytes kept to resume after the stop")) << joined(log);
        ASSERT_EQ(temporariesIn(prog).size(), 1u) << "not the one part that arrived on the disk:\n" << joined(log);
        const std::uintmax_t kept = largestTemporary(prog);
        EXPECT_GE(kept, kStopAfter);
        const std::size_t firstLines = log.size();

        std::string expected = pattern(kSize, 3);
        if (c.change != Change::None) {
            expected = pattern(c.change == Change::SameSize ? kSize : kSize + 1000, 5);
            writeFile(remote / "big.bin", expected);
            setAge(remote / "big.bin", 30);
            if (c.signedTree) publishManifest(remote.path(), 2);
        }
        const std::uintmax_t sentBefore = bytesSent(sentLog);
        if (c.newStart) {
            first.reset();
            journal.reopen();
        }
        if (c.newStart) first = std::make_unique<EngineRun>(prog, server.url());
        EngineRun& second = *first;
        if (c.signedTree) second.config.publisherKey = fixtureKey("test");
        second.runOnce();
        log = second.log();
        const std::size_t from = c.newStart ? 0 : firstLines;
        const std::vector<std::string> secondLog(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
        EXPECT_EQ(second.errors(), 0) << joined(secondLog);
        EXPECT_TRUE(holds(log, from, c.says)) << "no line holds \"" << c.says << "\":\n" << joined(secondLog);
        EXPECT_TRUE(readFile(prog + "/big.bin") == expected) << "big.bin is not the server's file";
        EXPECT_TRUE(temporariesIn(prog).empty()) << "a temporary is left";

        const std::uintmax_t sentAfter = bytesSent(sentLog) - sentBefore;
        if (c.resumed) {
            // What a stop leaves on its way is lost, the rest is sent once.
            EXPECT_LE(sentAfter, expected.size() - kept + 16 * 1024) << "the second run fetched more than was missing";
            EXPECT_LE(bytesSent(sentLog), expected.size() * 6 / 5) << "the file was sent about twice";
        } else {
            EXPECT_GE(sentAfter, expected.size()) << "the new file did not come whole";
        }
    }
}
