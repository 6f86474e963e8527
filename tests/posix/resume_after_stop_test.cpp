// A Stop in the middle of a big file keeps what arrived, and the next Update, in the same process
// or after a new start, resumes after it when the server's file is still the one those bytes came
// from; a file that changed in between comes from its first byte. The servers are the fault
// servers of FTP and HTTPS sending at about 1 MB/s, which count the bytes they send.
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
#include "support/http_server.h"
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

std::uintmax_t bytesNoted(const std::string& sentLog) {
    std::ifstream in(sentLog);
    std::uintmax_t total = 0;
    for (std::uintmax_t n; in >> n;) total += n;
    return total;
}

// The bytes the server sent, all told, once it has noted the end of every transfer: a server
// learns that the client went away only at its next write, a moment after the stop. Waits until
// the count has not changed for 300 ms, 5 s at most.
std::uintmax_t bytesSent(const std::string& sentLog) {
    std::uintmax_t total = bytesNoted(sentLog);
    for (int still = 0, round = 0; still < 3 && round < 50; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::uintmax_t now = bytesNoted(sentLog);
        still = now == total ? still + 1 : 0;
        total = now;
    }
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
enum class Served { Ftp, Https };

void setAge(const std::string& path, int minutes) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

}  // namespace

TEST(ResumeAfterStop, AStoppedFileIsResumedOnlyWhileTheServersFileIsTheSame) {
    struct Case {
        const char* why;
        Served served;
        // Judged by the manifest's hash (over HTTPS there is one, signed or not), else by the FTP
        // server's modification time.
        bool manifest;
        bool key;         // the build carries the publisher's key
        bool newStart;    // the second run after a new start of the program, else in the same process
        Change change;    // what the server's file became between the two runs
        const char* says;  // what a line of the second run holds
        bool resumed;      // the server sends the file about once
    };
    const Case cases[] = {
        {"FTP listing, same process", Served::Ftp, false, false, false, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        {"FTP listing, new start", Served::Ftp, false, false, true, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        // The kept bytes pass for the file's beginning until the server gives another time.
        {"FTP listing, replaced by a file of the same size", Served::Ftp, false, false, true, Change::SameSize,
         "downloadFile: retrying big.bin at 0: the file changed on the server since the try before", false},
        {"FTP listing, replaced by a longer file", Served::Ftp, false, false, true, Change::OtherSize,
         "downloadFile: big.bin: the bytes kept from before are dropped: the server's file has another size now; "
         "fetching it from the start",
         false},
        {"FTP manifest, same process", Served::Ftp, true, true, false, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        {"FTP manifest, new start", Served::Ftp, true, true, true, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        {"FTP manifest, another release of the file", Served::Ftp, true, true, true, Change::SameSize,
         "downloadFile: big.bin: the bytes kept from before are dropped: the manifest signs other bytes now", false},
        {"HTTPS signed manifest, same process", Served::Https, true, true, false, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        {"HTTPS unsigned manifest, new start", Served::Https, true, false, true, Change::None,
         "downloadFile: resuming big.bin after the ", true},
        {"HTTPS unsigned manifest, another release of the file", Served::Https, true, false, true, Change::SameSize,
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
        if (c.manifest) publishManifest(remote.path(), 1);
        const std::string sentLog = logs / "sent";
        std::unique_ptr<FtpServer> ftp;
        std::unique_ptr<HttpServer> https;
        if (c.served == Served::Ftp) {
            ftp = std::make_unique<FtpServer>(FtpServerKind::Fault, remote.path(), "slow",
                                              std::vector<std::string>{"--sent-log", sentLog});
            ASSERT_TRUE(ftp->ok()) << ftp->errorText();
        } else {
            https = std::make_unique<HttpServer>(HttpServerKind::Fault, remote.path(), "slow",
                                                 std::vector<std::string>{"--sent-log", sentLog});
            ASSERT_TRUE(https->ok()) << https->errorText();
        }
        const std::string url = ftp ? ftp->url() : https->url();
        OpenJournal journal(prog + "/upd.journal");
        auto configure = [&](EngineRun& run) {
            if (c.key) run.config.publisherKey = fixtureKey("test");
            if (https) run.config.source.caFile = testCaFile();
        };

        auto first = std::make_unique<EngineRun>(prog, url);
        configure(*first);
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
            if (c.manifest) publishManifest(remote.path(), 2);
        }
        const std::uintmax_t sentBefore = bytesSent(sentLog);
        if (c.newStart) {
            first.reset();
            journal.reopen();
        }
        if (c.newStart) first = std::make_unique<EngineRun>(prog, url);
        EngineRun& second = *first;
        configure(second);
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
