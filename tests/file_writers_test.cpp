// Each link of a received file's chain of writers alone, between a block fed in and a recording
// link after it that can refuse: what it passes on, what it refuses and why, what it counts, and
// what it says of the whole once the transfer ended.
#include <gtest/gtest.h>

#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update/file_writers.h"

namespace {

// The end of a chain under test: records what reaches it, refuses from its `refuseAt`th block on.
class Recorder : public FileWriter {
public:
    std::string write(const char* bytes, std::size_t count, const NextWriters&) override {
        if (++blocks >= refuseAt) return "recorder refused";
        taken.append(bytes, count);
        return "";
    }
    std::string restart() override {
        ++restarts;
        return restartError;
    }
    std::string verdict() const override { return complaint; }

    std::string taken;
    int blocks = 0;
    int refuseAt = 1 << 30;
    int restarts = 0;
    std::string restartError;
    std::string complaint;
};

struct Counter : ReceiveObserver {
    void received(std::size_t bytes) override { told.push_back(bytes); }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (std::size_t n : told) sum += n;
        return sum;
    }
    std::vector<std::size_t> told;
};

// Feeds `content` in blocks of `block` bytes; returns the first refusal ("" when none).
std::string feed(WriterChain& chain, const std::string& content, std::size_t block) {
    for (std::size_t at = 0; at < content.size(); at += block) {
        std::string refused = chain.write(content.data() + at, std::min(block, content.size() - at));
        if (!refused.empty()) return refused;
    }
    return "";
}

std::string zstdCopy(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

TEST(WriterChain, PassesBlocksInOrderRestartsFromTheEndAndJudgesInOrder) {
    // A link that hands on a block twice shows the chain's order: the second sees its output.
    struct Twice : FileWriter {
        std::string write(const char* bytes, std::size_t count, const NextWriters& next) override {
            std::string refused = next.write(bytes, count);
            return refused.empty() ? next.write(bytes, count) : refused;
        }
    } twice;
    Recorder tail;
    WriterChain chain;
    chain.add(twice);
    chain.add(tail);
    EXPECT_EQ(feed(chain, "ab", 1), "");
    EXPECT_EQ(tail.taken, "aabb");

    // A link that cannot restart (the temporary, last) leaves the links before it as they were.
    Recorder front, back;
    WriterChain two;
    two.add(front);
    two.add(back);
    back.restartError = "cannot empty";
    EXPECT_EQ(two.restart(), "cannot empty");
    EXPECT_EQ(front.restarts, 0) << "a link before the one that failed forgot its state";
    back.restartError.clear();
    EXPECT_EQ(two.restart(), "");
    EXPECT_EQ(front.restarts, 1);

    front.complaint = "first";
    back.complaint = "second";
    EXPECT_EQ(two.verdict(), "first");
    front.complaint.clear();
    EXPECT_EQ(two.verdict(), "second");
}

TEST(SizeWriter, RefusesPastItsBoundAndCountsOnlyWhatTheRestTook) {
    struct Case {
        const char* why;
        SizeWriter::Of of;
        std::uint64_t size;
        std::string content;
        std::size_t block;
        int recorderRefusesAt;
        std::string refusal;
        std::uint64_t passed;
        std::string verdict;
    };
    const Case cases[] = {
        {"exactly the size", SizeWriter::Of::Fetched, 5, "abcde", 2, 1 << 30, "", 5, ""},
        {"short: the whole is judged at the end", SizeWriter::Of::Fetched, 5, "abc", 2, 1 << 30, "", 3,
         "received 3 of 5 bytes"},
        // The block that would pass the bound is refused before it reaches the disk.
        {"one byte too many", SizeWriter::Of::Fetched, 5, "abcdef", 3, 1 << 30,
         "more bytes arrived than expected (5)", 3, "received 3 of 5 bytes"},
        {"a decoded stream too long", SizeWriter::Of::Decoded, 4, "abcdef", 4, 1 << 30,
         "it decodes to more than the file's 4 bytes", 4, ""},
        {"a decoded stream short", SizeWriter::Of::Decoded, 4, "ab", 4, 1 << 30, "", 2,
         "it decodes to 2 of the file's 4 bytes"},
        // What the disk refused is not in the file, so a resumed try must start before it.
        {"the rest refused the second block", SizeWriter::Of::Fetched, 6, "abcdef", 2, 2, "recorder refused", 2,
         "received 2 of 6 bytes"},
        {"an empty file is whole with no bytes", SizeWriter::Of::Fetched, 0, "", 1, 1 << 30, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SizeWriter size(c.size, c.of);
        Recorder tail;
        tail.refuseAt = c.recorderRefusesAt;
        WriterChain chain;
        chain.add(size);
        chain.add(tail);
        EXPECT_EQ(feed(chain, c.content, c.block), c.refusal);
        EXPECT_EQ(size.passed(), c.passed);
        EXPECT_EQ(tail.taken.size(), c.passed);
        EXPECT_EQ(size.verdict(), c.verdict);
        EXPECT_EQ(size.restart(), "");
        EXPECT_EQ(size.passed(), 0u);
    }
}

TEST(HashWriter, JudgesWhatTheRestTookAgainstItsDigest) {
    const std::string content = pattern(70000, 3);
    const FileDigest right = hashBytes(content);
    const FileDigest wrong = hashBytes("other");
    struct Case {
        const char* why;
        HashWriter::Of of;
        std::optional<FileDigest> expected;
        int recorderRefusesAt;
        bool startOverFirst;
        std::string verdict;
    };
    const Case cases[] = {
        {"the signed content", HashWriter::Of::Fetched, right, 1 << 30, false, ""},
        {"other content", HashWriter::Of::Fetched, wrong, 1 << 30, false, "not what the manifest signed"},
        {"other decoded content", HashWriter::Of::Decoded, wrong, 1 << 30, false,
         "it decodes to other content than the manifest signed"},
        {"nothing to judge by", HashWriter::Of::Fetched, std::nullopt, 1 << 30, false, ""},
        // A refused block is not in the file, so it must not be in its hash either: the same
        // bytes then come again in the resumed try.
        {"a refused block is not hashed", HashWriter::Of::Fetched, hashBytes(content.substr(0, 2 * 4096)), 3, false,
         ""},
        // Bytes of a try that started over must not count.
        {"a restart forgets what came before", HashWriter::Of::Fetched, right, 1 << 30, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        HashWriter hash(c.expected, c.of);
        Recorder tail;
        tail.refuseAt = c.recorderRefusesAt;
        WriterChain chain;
        chain.add(hash);
        chain.add(tail);
        if (c.startOverFirst) {
            EXPECT_EQ(feed(chain, "garbage of a try before", 5), "");
            EXPECT_EQ(hash.restart(), "");
        }
        std::string refused = feed(chain, content, 4096);
        EXPECT_EQ(refused.empty(), c.recorderRefusesAt == 1 << 30);
        EXPECT_EQ(hash.verdict(), c.verdict);
        EXPECT_EQ(hash.verdict(), c.verdict) << "judged twice, a second finish of the hash";
    }
}

TEST(ProgressWriter, TellsTheBarOfEveryBlockOrOfTheFilesShare) {
    struct Case {
        const char* why;
        std::optional<BarShare> share;
        std::uint64_t wayBytes;
        std::string content;
        std::size_t block;
        int recorderRefusesAt;
        std::uint64_t toldTotal;
    };
    const Case cases[] = {
        {"bytes as they come", std::nullopt, 10, std::string(10, 'x'), 3, 1 << 30, 10},
        // Refused blocks crossed the link and took their time: the bar counts them too.
        {"refused blocks count", std::nullopt, 10, std::string(10, 'x'), 3, 2, 10},
        // A compressed copy of 10 bytes for a file of 1000 moves the bar by the file's size.
        {"a copy moves the bar by the file", BarShare{1000, 0, 0}, 10, std::string(10, 'x'), 3, 1 << 30, 1000},
        {"half a copy, half the file", BarShare{1000, 0, 0}, 10, std::string(5, 'x'), 1, 1 << 30, 500},
        // After a way that moved the bar by 700, only what it did not.
        {"a later way tells only the rest", BarShare{1000, 700, 0}, 10, std::string(10, 'x'), 4, 1 << 30, 300},
        {"and nothing until past the earlier way", BarShare{1000, 700, 0}, 10, std::string(6, 'x'), 2, 1 << 30, 0},
        // No size to share by: the bytes themselves.
        {"a way said to have no bytes", BarShare{1000, 0, 0}, 0, "abc", 1, 1 << 30, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Counter bar;
        ProgressWriter progress(&bar, c.share, c.wayBytes);
        Recorder tail;
        tail.refuseAt = c.recorderRefusesAt;
        WriterChain chain;
        chain.add(progress);
        chain.add(tail);
        for (std::size_t at = 0; at < c.content.size(); at += c.block)
            chain.write(c.content.data() + at, std::min(c.block, c.content.size() - at));
        std::uint64_t before = c.share ? c.share->told : 0;
        EXPECT_EQ(bar.total(), c.toldTotal);
        if (c.share && c.wayBytes > 0) { EXPECT_EQ(progress.share()->told, before + c.toldTotal); }
        for (std::size_t n : bar.told) EXPECT_GT(n, 0u) << "a notice of nothing";
    }
}

TEST(SameFileWriter, ResumesOnlyAfterBytesOfTheSameFile) {
    const std::int64_t old = 1000000000;  // long settled
    const std::int64_t fresh = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    struct Case {
        const char* why;
        std::uint64_t wayBytes;
        bool judgedWhole;
        bool wantsFirst;
        std::optional<std::int64_t> firstTime;
        std::optional<std::int64_t> laterTime;  // what the resumed try sees
        std::string whyNotResumed;
        bool refusesLater;
    };
    const Case cases[] = {
        {"a big file, the same time again", RESUMABLE_BYTES, false, true, old, old, "", false},
        {"a big file changed on the server", RESUMABLE_BYTES, false, true, old, old + 1, "", true},
        {"a time too recent to tell", RESUMABLE_BYTES, false, true, fresh, fresh,
         "modified too recently to tell from a newer copy", false},
        {"no time given", RESUMABLE_BYTES, false, true, std::nullopt, std::nullopt,
         "the server gave no modification time", false},
        // Asking costs a round trip that a small file does not repay.
        {"a small file", RESUMABLE_BYTES - 1, false, false, std::nullopt, std::nullopt,
         "a small file is fetched again whole", false},
        // The signed hash judges the whole, so no time is asked for.
        {"judged whole", RESUMABLE_BYTES, true, false, std::nullopt, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SameFileWriter same(c.wayBytes, c.judgedWhole);
        EXPECT_EQ(same.wantsTime(0), c.wantsFirst);
        if (c.wantsFirst) { EXPECT_EQ(same.timeSeen(c.firstTime, 0), ""); }
        EXPECT_EQ(same.whyNotResumed(), c.whyNotResumed);
        if (!c.whyNotResumed.empty() || !c.wantsFirst) {
            EXPECT_FALSE(same.wantsTime(100)) << "a try that may not resume asks the time again";
            continue;
        }
        ASSERT_TRUE(same.wantsTime(100));
        std::string changed = same.timeSeen(c.laterTime, 100);
        EXPECT_EQ(same.changedOnServer(), c.refusesLater);
        Recorder tail;
        WriterChain chain;
        chain.add(same);
        chain.add(tail);
        std::string refused = chain.write("x", 1);
        const std::string changedText = c.refusesLater ? "the file changed on the server since the try before" : "";
        EXPECT_EQ(changed, changedText);
        EXPECT_EQ(refused, changedText);
        EXPECT_EQ(tail.taken.empty(), c.refusesLater);
        // A try from the first byte is a new start: nothing of the earlier tries counts.
        EXPECT_EQ(same.restart(), "");
        EXPECT_FALSE(same.changedOnServer());
        EXPECT_EQ(chain.write("y", 1), "");
    }
}

TEST(DecodeWriter, HandsOnTheFilesBytesOfAStreamInAnyPieces) {
    const std::string file = pattern(300000, 4);
    const std::string copy = zstdCopy(file);
    struct Case {
        const char* why;
        std::string stream;
        std::size_t piece;
        int recorderRefusesAt;
        bool refused;
        std::string verdict;
    };
    const Case cases[] = {
        {"a byte at a time", copy, 1, 1 << 30, false, ""},
        {"in big pieces", copy, 65536, 1 << 30, false, ""},
        {"cut inside its frame", copy.substr(0, copy.size() - 3), 4096, 1 << 30, false,
         "its data ends inside a zstd frame"},
        {"no stream at all", "", 1, 1 << 30, false, "its data ends inside a zstd frame"},
        {"not zstd", std::string(100, 'z'), 10, 1 << 30, true, "its data ends inside a zstd frame"},
        // The disk's refusal of the output fails the transfer in the disk's words.
        {"the rest refuses the output", copy, 4096, 2, true, "its data ends inside a zstd frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DecodeWriter decode("");
        Recorder tail;
        tail.refuseAt = c.recorderRefusesAt;
        WriterChain chain;
        chain.add(decode);
        chain.add(tail);
        std::string refused = feed(chain, c.stream, c.piece);
        EXPECT_EQ(!refused.empty(), c.refused) << refused;
        if (c.recorderRefusesAt != 1 << 30) { EXPECT_EQ(refused, "recorder refused"); }
        if (!c.refused && c.verdict.empty()) { EXPECT_EQ(tail.taken, file); }
        EXPECT_EQ(decode.verdict(), c.verdict);
    }
    // A stream fed again from its first byte decodes as if it were new.
    DecodeWriter decode("");
    Recorder tail;
    WriterChain chain;
    chain.add(decode);
    chain.add(tail);
    EXPECT_NE(feed(chain, std::string(100, 'z'), 10), "");
    EXPECT_EQ(chain.restart(), "");
    tail.taken.clear();
    EXPECT_EQ(feed(chain, copy, 777), "");
    EXPECT_EQ(tail.taken, file);
    EXPECT_EQ(decode.verdict(), "");
}

TEST(AppendWriter, TheLocalFileChangesOnlyWhenFinished) {
    TempDir dir;
    const std::string target = dir / "file.bin";
    writeFile(target, "old");
    auto entries = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    for (bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished" : "dropped");
        {
            AppendWriter append;
            ASSERT_EQ(append.begin(target), "");
            WriterChain chain;
            chain.add(append);
            EXPECT_EQ(feed(chain, "first try", 4), "");
            EXPECT_EQ(chain.restart(), "");  // the temporary emptied for a try from the first byte
            EXPECT_EQ(feed(chain, "new content", 4), "");
            EXPECT_EQ(readFile(target), "old") << "the local file changed before the end";
            EXPECT_EQ(entries(), 2);
            EXPECT_FALSE(append.failed());
            if (finish) { EXPECT_EQ(append.finish(), ""); }
        }
        EXPECT_EQ(readFile(target), finish ? "new content" : "old");
        EXPECT_EQ(entries(), 1) << "a temporary left behind";
    }
}

}  // namespace
