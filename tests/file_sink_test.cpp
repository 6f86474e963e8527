// The whole chain of a file being received, as openFileSink builds it, for a file fetched raw, as
// a compressed copy and as a patch: what reaches the local file, what is refused and why, and
// that a try from the first byte forgets everything of the try before.
#include <gtest/gtest.h>

#include <zstd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "update/file_sink.h"

namespace {

// A zstd stream of `content`; with `prefix`, a patch that applies to it.
std::string zstdOf(const std::string& content, const std::string& prefix = "") {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

struct Counter : ReceiveObserver {
    void received(std::size_t bytes) override { total += bytes; }
    std::uint64_t total = 0;
};

enum class Damage { None, Cut, ExtraByte, OtherContent, DecodesShort };

struct Fixture {
    std::string oldFile = pattern(200000, 5);
    std::string newFile = oldFile.substr(0, 120000) + pattern(3000, 6) + oldFile.substr(121000);
};

TEST(FileSink, TheChainForRawCompressedAndPatchedFiles) {
    const Fixture f;
    struct Case {
        const char* why;
        WayKind kind;
        bool signedFile;
        Damage damage;
        std::string refusal;  // of a block, "" when every block was taken
        std::string verdict;
    };
    const Case cases[] = {
        {"a listed file, raw", WayKind::Whole, false, Damage::None, "", ""},
        {"a signed file, raw", WayKind::Whole, true, Damage::None, "", ""},
        {"a raw file cut short", WayKind::Whole, false, Damage::Cut, "", "received 199990 of 200000 bytes"},
        // A server that sends more than it listed is cut off at the block that passes the size:
        // 48 blocks of 4093 bytes taken, the 49th refused whole.
        {"a raw file too long", WayKind::Whole, false, Damage::ExtraByte, "more bytes arrived than expected (200000)",
         "received 196464 of 200000 bytes"},
        {"a signed file of other content", WayKind::Whole, true, Damage::OtherContent, "",
         "not what the manifest signed"},
        {"a compressed copy", WayKind::Compressed, true, Damage::None, "", ""},
        {"a compressed copy cut short", WayKind::Compressed, true, Damage::Cut, "", "received"},
        {"a compressed copy of other content", WayKind::Compressed, true, Damage::OtherContent, "",
         "it decodes to other content than the manifest signed"},
        {"a compressed copy of a shorter file", WayKind::Compressed, true, Damage::DecodesShort, "",
         "it decodes to 201999 of the file's 202000 bytes"},
        {"a patch", WayKind::Patch, true, Damage::None, "", ""},
        {"a patch of other content", WayKind::Patch, true, Damage::OtherContent, "",
         "it decodes to other content than the manifest signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string target = dir / "file.bin";
        writeFile(target, f.oldFile);
        const std::string& file = c.kind == WayKind::Whole ? f.oldFile : f.newFile;
        std::string made = c.damage == Damage::OtherContent ? std::string(file).replace(500, 1, "!")
                           : c.damage == Damage::DecodesShort ? file.substr(1)
                                                             : file;
        std::string fetched = c.kind == WayKind::Whole      ? made
                              : c.kind == WayKind::Patch    ? zstdOf(made, f.oldFile)
                                                            : zstdOf(made);
        // What the manifest signed of what is fetched: the damaged bytes are what the publisher
        // put there, for a decoded stream; for a raw file the damage is on the way.
        std::string signedWay = c.kind == WayKind::Whole ? file : fetched;
        if (c.damage == Damage::Cut) fetched.resize(fetched.size() - 10);
        if (c.damage == Damage::ExtraByte) fetched.insert(fetched.size() / 2, "+");
        if (c.kind == WayKind::Patch) {
            ASSERT_LT(fetched.size(), f.newFile.size() / 10) << "not a patch";
        }

        Counter bar;
        FileSinkTerms terms;
        terms.path = target;
        terms.wayBytes = signedWay.size();
        terms.observer = &bar;
        if (c.signedFile) {
            terms.hashed = true;
            terms.wayHash = hashBytes(signedWay);
            terms.kind = c.kind;
            terms.base = hashBytes(f.oldFile);
            terms.fileSize = file.size();
            terms.fileHash = hashBytes(file);
            if (c.kind != WayKind::Whole) terms.share = BarShare{file.size(), 0, 0};
        }
        SinkOpening opening = openFileSink(terms);
        ASSERT_EQ(opening.cannotWrite, "");
        ASSERT_EQ(opening.cannotDecode, "");
        FileSink& sink = *opening.sink;
        bool taken = true;
        for (std::size_t at = 0; at < fetched.size() && taken; at += 4093)
            taken = sink.write(fetched.data() + at, std::min<std::size_t>(4093, fetched.size() - at));
        EXPECT_EQ(sink.refusal(), c.refusal);
        EXPECT_EQ(taken, c.refusal.empty());
        EXPECT_FALSE(sink.writeFailed());
        std::string verdict = sink.verdict();
        EXPECT_EQ(verdict.substr(0, c.verdict.size()), c.verdict);
        EXPECT_EQ(verdict.empty(), c.verdict.empty()) << verdict;
        if (c.verdict.empty() && c.refusal.empty()) {
            EXPECT_EQ(bar.total, file.size()) << "the bar moved by other than the file's size";
            EXPECT_EQ(sink.finish(), "");
            EXPECT_EQ(readFile(target), file);
        } else {
            opening.sink.reset();
            EXPECT_EQ(readFile(target), f.oldFile) << "a wrong file replaced the local one";
        }
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
        EXPECT_EQ(files, 1) << "a temporary was left behind";
    }
}

// A try from the first byte after bytes of another file: nothing of them may count, in the
// temporary, the sizes, the hashes or the decoder.
TEST(FileSink, AStartAgainForgetsEveryLinksState) {
    const Fixture f;
    for (WayKind kind : {WayKind::Whole, WayKind::Compressed, WayKind::Patch}) {
        SCOPED_TRACE(wayName(kind));
        TempDir dir;
        const std::string target = dir / "file.bin";
        writeFile(target, f.oldFile);
        const std::string fetched = kind == WayKind::Whole ? f.newFile
                                    : kind == WayKind::Patch ? zstdOf(f.newFile, f.oldFile)
                                                             : zstdOf(f.newFile);
        FileSinkTerms terms;
        terms.path = target;
        terms.wayBytes = fetched.size();
        terms.hashed = true;
        terms.wayHash = hashBytes(fetched);
        terms.kind = kind;
        terms.base = hashBytes(f.oldFile);
        terms.fileSize = f.newFile.size();
        terms.fileHash = hashBytes(f.newFile);
        SinkOpening opening = openFileSink(terms);
        ASSERT_NE(opening.sink, nullptr) << opening.cannotWrite << opening.cannotDecode;
        FileSink& sink = *opening.sink;
        // The first half of another version's bytes, as a server that changed the file sent it.
        std::string other = kind == WayKind::Whole ? pattern(fetched.size(), 9) : zstdOf(pattern(50000, 9));
        ASSERT_TRUE(sink.write(other.data(), std::min(other.size(), fetched.size()) / 2));
        ASSERT_GT(sink.received(), 0u);
        ASSERT_EQ(sink.startAgain(), "");
        EXPECT_EQ(sink.received(), 0u);
        EXPECT_EQ(sink.resumeFrom(), 0u);
        ASSERT_TRUE(sink.write(fetched.data(), fetched.size())) << sink.refusal();
        EXPECT_EQ(sink.verdict(), "");
        EXPECT_EQ(sink.finish(), "");
        EXPECT_EQ(readFile(target), f.newFile);
    }
}

TEST(FileSink, APatchNeedsTheContentItAppliesToAndAWritableFile) {
    const Fixture f;
    TempDir dir;
    struct Case {
        const char* why;
        std::string local;  // "" : no local file
        bool directoryThere;
        std::string cannotWrite;
        std::string cannotDecode;
    };
    const Case cases[] = {
        {"the base", f.oldFile, false, "", ""},
        {"other content", f.newFile, false, "", "the local file is not the content the patch applies to"},
        {"no local file", "", false, "", "cannot read the local file: "},
        // The file's own problem first: no other way could write it either.
        {"a directory of the name", "", true, "<any>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string target = dir / (std::string("file-") + std::to_string(&c - cases));
        if (!c.local.empty()) writeFile(target, c.local);
        if (c.directoryThere) std::filesystem::create_directory(target);
        FileSinkTerms terms;
        terms.path = target;
        terms.wayBytes = 10;
        terms.wayHash = FileDigest{};
        terms.kind = WayKind::Patch;
        terms.base = hashBytes(f.oldFile);
        terms.fileSize = f.newFile.size();
        SinkOpening opening = openFileSink(terms);
        if (c.cannotWrite == "<any>") {
            EXPECT_NE(opening.cannotWrite, "");
        } else {
            EXPECT_EQ(opening.cannotWrite, c.cannotWrite);
        }
        EXPECT_EQ(opening.cannotDecode.substr(0, c.cannotDecode.size()), c.cannotDecode);
        EXPECT_EQ(opening.cannotDecode.empty(), c.cannotDecode.empty());
        EXPECT_EQ(opening.sink != nullptr, c.cannotWrite.empty() && c.cannotDecode.empty());
    }
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        temporaries += entry.path().filename().string().rfind("file-", 0) != 0;
    EXPECT_EQ(temporaries, 0) << "a sink that could not serve left its temporary";
}

// What decides whether the file fetched ahead can serve the walk: a sink that hashes or decodes
// otherwise would pass its bytes for checked ones.
TEST(FileSinkTerms, SameHandlingOnlyForTheSameWayJudgedAlike) {
    FileSinkTerms base;
    base.path = "a";
    base.wayBytes = 10;
    base.wayHash = hashBytes("x");
    base.kind = WayKind::Compressed;
    base.fileSize = 20;
    base.fileHash = hashBytes("y");
    struct Case {
        const char* why;
        void (*change)(FileSinkTerms&);
        bool same;
    };
    const Case cases[] = {
        {"itself", [](FileSinkTerms&) {}, true},
        {"another observer", [](FileSinkTerms& s) { s.observer = nullptr; }, true},
        {"no digest to judge by", [](FileSinkTerms& s) { s.wayHash.reset(); }, false},
        {"another digest", [](FileSinkTerms& s) { s.wayHash = hashBytes("z"); }, false},
        {"raw instead of decoded", [](FileSinkTerms& s) { s.kind = WayKind::Whole; }, false},
        {"another size", [](FileSinkTerms& s) { s.wayBytes = 11; }, false},
        {"another file digest", [](FileSinkTerms& s) { s.fileHash = hashBytes("w"); }, false},
        {"another file size", [](FileSinkTerms& s) { s.fileSize = 21; }, false},
        {"another base", [](FileSinkTerms& s) { s.base = hashBytes("v"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FileSinkTerms other = base;
        c.change(other);
        EXPECT_EQ(base.sameHandling(other), c.same);
        EXPECT_EQ(other.sameHandling(base), c.same);
    }
}

// How the outcome of a file's transfer reads for the one that tries again.
TEST(FileFetched, ABrokenLinkIsWorthAnotherTryARefusedBlockIsNot) {
    TempDir dir;
    struct Case {
        const char* why;
        TransferOutcome outcome;
        bool refuseABlock;
        bool changedOnServer;  // a resumed try saw another modification time
        bool stopped;
        bool linkBroke;
        bool resumeRefused;
        std::string reason;
    };
    const Case cases[] = {
        {"completed", {true, TransferFailure::None, ""}, false, false, false, false, false, ""},
        {"a cut link", {false, TransferFailure::LinkBroke, "cut"}, false, false, false, true, false, "cut"},
        {"no resume", {false, TransferFailure::ResumeRefused, "no REST"}, false, false, false, true, true, "no REST"},
        {"not now", {false, TransferFailure::Transient, "450"}, false, false, false, true, false, "450"},
        {"no such file", {false, TransferFailure::Final, "550"}, false, false, false, false, false, "550"},
        // The sink's own refusal (too many bytes): another try would meet the same.
        {"a refused block", {false, TransferFailure::LinkBroke, "write refused"}, true, false, false, false, false,
         "write refused"},
        // Its blocks were refused, yet a try from the first byte gets the new file whole.
        {"changed on the server", {false, TransferFailure::Final, "changed"}, false, true, false, true, true,
         "changed"},
        {"a stop says nothing", {false, TransferFailure::LinkBroke, "aborted"}, false, false, true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FileSinkTerms terms;
        terms.path = dir / "f";
        terms.wayBytes = c.changedOnServer ? RESUMABLE_BYTES : 1;
        SinkOpening opening = openFileSink(terms);
        ASSERT_NE(opening.sink, nullptr);
        if (c.refuseABlock) {
            ASSERT_FALSE(opening.sink->write("ab", 2));
        }
        if (c.changedOnServer) {
            ASSERT_TRUE(opening.sink->wantsModificationTime());
            opening.sink->modificationTime(1000000000);
            ASSERT_TRUE(opening.sink->write("a", 1));
            ASSERT_TRUE(opening.sink->wantsModificationTime());
            opening.sink->modificationTime(1000000001);
            EXPECT_EQ(opening.sink->refusal(), "the file changed on the server since the try before");
        }
        StopFlag stop;
        if (c.stopped) stop.request();
        FileFetch fetch = fileFetched(*opening.sink, c.outcome, stop);
        EXPECT_EQ(fetch.completed, c.outcome.completed);
        EXPECT_EQ(fetch.linkBroke, c.linkBroke);
        EXPECT_EQ(fetch.resumeRefused, c.resumeRefused);
        EXPECT_EQ(fetch.reason, c.reason);
    }
}

}  // namespace

namespace {

// Bytes that arrived ahead to be handled otherwise: the new sink takes over their temporary,
// emptied, so that they never stand in front of the bytes it judges.
TEST(FileSink, ASinkReopenedForOtherHandlingStartsFromAnEmptyTemporary) {
    TempDir dir;
    const std::string target = dir / "f.txt";
    writeFile(target, "old");
    const std::string content = pattern(5000, 7);
    FileSinkTerms raw;
    raw.path = target;
    raw.wayBytes = content.size();
    SinkOpening ahead = openFileSink(raw);
    ASSERT_NE(ahead.sink, nullptr);
    ASSERT_TRUE(ahead.sink->write(content.data(), 100));

    FileSinkTerms judged = raw;
    judged.hashed = true;
    judged.wayHash = hashBytes(content);
    ASSERT_FALSE(judged.sameHandling(raw));
    SinkOpening reopened = openFileSink(judged, *ahead.sink);
    ASSERT_EQ(reopened.cannotWrite, "");
    ASSERT_NE(reopened.sink, nullptr);
    ahead.sink.reset();  // without its temporary now: removing it must not touch the new sink's
    ASSERT_TRUE(reopened.sink->write(content.data(), content.size())) << reopened.sink->refusal();
    EXPECT_EQ(reopened.sink->verdict(), "");
    EXPECT_EQ(reopened.sink->finish(), "");
    EXPECT_EQ(readFile(target), content);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1) << "a temporary was left behind";
}

}  // namespace

// A part kept after a stop, taken up by a later sink: its bytes pass the chain again, so that the
// hash stands where it stood, and the rest completes the file. A sink of another way of fetching
// the same file, tried first, leaves the part to its own way; once the file is in place without
// it, it goes. A compressed copy or a patch keeps nothing: its temporary holds what it decoded to,
// from which no decoder can be brought back.
TEST(FileSink, AKeptPartIsResumedByItsOwnWayAlone) {
    const Fixture f;
    struct Case {
        const char* why;
        WayKind stopped;                 // the way the stop caught
        std::optional<WayKind> triedFirst;  // the way the next run tries first, if another
        bool kept;
    };
    const Case cases[] = {
        {"whole, taken up at once", WayKind::Whole, std::nullopt, true},
        {"whole, after a compressed copy was tried", WayKind::Whole, WayKind::Compressed, true},
        {"whole, after a patch was tried", WayKind::Whole, WayKind::Patch, true},
        {"a compressed copy", WayKind::Compressed, std::nullopt, false},
        {"a patch", WayKind::Patch, std::nullopt, false},
    };
    auto fetchedBy = [&](WayKind way) {
        return way == WayKind::Whole ? f.newFile : way == WayKind::Patch ? zstdOf(f.newFile, f.oldFile)
                                                                         : zstdOf(f.newFile);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string target = dir / "file.bin";
        writeFile(target, f.oldFile);
        ASSERT_EQ(platform::openTemporaryJournal(dir / "upd.journal").problem, "");
        auto termsOf = [&](WayKind way) {
            FileSinkTerms terms;
            terms.path = target;
            terms.wayBytes = fetchedBy(way).size();
            terms.hashed = true;
            terms.wayHash = hashBytes(fetchedBy(way));
            terms.kind = way;
            terms.base = hashBytes(f.oldFile);
            terms.fileSize = f.newFile.size();
            terms.fileHash = hashBytes(f.newFile);
            return terms;
        };
        auto filesThere = [&] {
            int files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
            return files;
        };
        const std::string fetched = fetchedBy(c.stopped);
        const std::size_t half = fetched.size() / 2;
        {
            SinkOpening opening = openFileSink(termsOf(c.stopped));
            ASSERT_NE(opening.sink, nullptr);
            ASSERT_TRUE(opening.sink->write(fetched.data(), half)) << opening.sink->refusal();
            opening.sink->keepAfterStop();
        }
        // The file, the journal, and the part if it is kept.
        EXPECT_EQ(filesThere(), c.kept ? 3 : 2);
        if (c.triedFirst) {
            SinkOpening opening = openFileSink(termsOf(*c.triedFirst));
            ASSERT_NE(opening.sink, nullptr);
            EXPECT_EQ(opening.sink->received(), 0u) << "bytes of another way taken up";
        }
        {
            SinkOpening opening = openFileSink(termsOf(c.stopped));
            ASSERT_NE(opening.sink, nullptr);
            FileSink& sink = *opening.sink;
            EXPECT_EQ(sink.resumedKept(), c.kept);
            ASSERT_EQ(sink.received(), c.kept ? half : 0u);
            ASSERT_TRUE(sink.write(fetched.data() + sink.received(), fetched.size() - sink.received()))
                << sink.refusal();
            EXPECT_EQ(sink.verdict(), "");
            EXPECT_EQ(sink.finish(), "");
            EXPECT_EQ(readFile(target), f.newFile);
        }
        EXPECT_EQ(filesThere(), 2) << "a temporary was left behind";

        if (c.triedFirst) {
            // Kept again, and the file put in place by the way tried first.
            writeFile(target, f.oldFile);
            {
                SinkOpening opening = openFileSink(termsOf(c.stopped));
                ASSERT_TRUE(opening.sink->write(fetched.data(), half));
                opening.sink->keepAfterStop();
            }
            const std::string other = fetchedBy(*c.triedFirst);
            SinkOpening opening = openFileSink(termsOf(*c.triedFirst));
            ASSERT_NE(opening.sink, nullptr) << opening.cannotDecode;
            ASSERT_TRUE(opening.sink->write(other.data(), other.size()));
            EXPECT_EQ(opening.sink->finish(), "");
            EXPECT_EQ(filesThere(), 2) << "the part outlived the file put in place without it";
            EXPECT_FALSE(platform::takeKeptPart(target).has_value());
        }
        platform::closeTemporaryJournal();
    }
}

// Past 4 MiB a file's bytes are hashed on a thread beside the transfer: the verdicts must be
// those of a file hashed where it arrives, for the same faults.
TEST(FileSink, AFileHashedBesideTheTransferIsJudgedAsOneHashedWhereItArrives) {
    enum class Fault { None, ShortByOne, OneByteOther, OneByteTooMany, StoppedPartWay };
    struct Case {
        const char* why;
        Fault fault;
        std::string refusal;
        std::string verdict;  // with N the file's size, M what arrived
    };
    const Case cases[] = {
        {"the file", Fault::None, "", ""},
        {"a byte short", Fault::ShortByOne, "", "received M of N bytes"},
        // Changed near the end, where the thread hashes it.
        {"a byte other near the end", Fault::OneByteOther, "", "not what the manifest signed"},
        // The file's bytes all came, but the transfer fails at the one past them.
        {"a byte too many", Fault::OneByteTooMany, "more bytes arrived than expected (N)", ""},
        {"a stop part-way", Fault::StoppedPartWay, "", "received M of N bytes"},
    };
    // Hashed where it arrives; on the thread; on the thread and written in gathered writes.
    const std::size_t sizes[] = {64 * 1024, 9 * 1024 * 1024 + 3, 17 * 1024 * 1024 + 5};
    for (const Case& c : cases) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(c.why) + ", " + std::to_string(size) + " bytes");
            TempDir dir;
            const std::string target = dir / "file.bin";
            const std::string before = "the local file before";
            writeFile(target, before);
            const std::string file = pattern(size, 31);
            std::string sent = file;
            if (c.fault == Fault::ShortByOne) sent.pop_back();
            if (c.fault == Fault::OneByteOther) sent[size - 100] = static_cast<char>(sent[size - 100] ^ 1);
            if (c.fault == Fault::OneByteTooMany) sent += "+";
            if (c.fault == Fault::StoppedPartWay) sent.resize(size * 2 / 3);
            FileSinkTerms terms;
            terms.path = target;
            terms.wayBytes = size;
            terms.hashed = true;
            terms.wayHash = hashBytes(file);
            terms.fileSize = size;
            terms.fileHash = *terms.wayHash;
            SinkOpening opening = openFileSink(terms);
            ASSERT_NE(opening.sink, nullptr) << opening.cannotWrite;
            FileSink& sink = *opening.sink;
            // In pieces, the bytes past the file's size a block of their own.
            bool taken = true;
            const std::size_t upTo = std::min(size, sent.size());
            for (std::size_t at = 0; at < upTo && taken; at += 16384)
                taken = sink.write(sent.data() + at, std::min<std::size_t>(16384, upTo - at));
            if (taken && sent.size() > upTo) taken = sink.write(sent.data() + upTo, sent.size() - upTo);
            EXPECT_EQ(taken, c.refusal.empty());
            auto filled = [&](std::string text) {
                for (auto [key, value] : {std::pair{"N", std::to_string(size)},
                                          std::pair{"M", std::to_string(sink.received())}}) {
                    std::size_t at = text.find(key);
                    if (at != std::string::npos) text.replace(at, 1, value);
                }
                return text;
            };
            EXPECT_EQ(sink.refusal(), filled(c.refusal));
            EXPECT_EQ(sink.verdict(), filled(c.verdict));
            if (c.verdict.empty() && c.refusal.empty()) {
                EXPECT_EQ(sink.finish(), "");
                EXPECT_TRUE(readFile(target) == file);
            } else {
                opening.sink.reset();
                EXPECT_EQ(readFile(target), before) << "a wrong file replaced the local one";
            }
        }
    }
}

// A large file's blocks are gathered before they are written: a part kept after a stop must hold
// every byte counted as received, or the next run would resume after bytes that never reached the
// disk.
TEST(FileSink, ALargeFilesPartKeptAfterAStopHoldsEveryByteReceived) {
    const std::size_t size = 17 * 1024 * 1024 + 5;
    const std::string file = pattern(size, 51);
    for (std::size_t stopAt : {std::size_t(1), std::size_t(5 * 1024 * 1024 + 7), size - 1}) {
        SCOPED_TRACE("stopped after " + std::to_string(stopAt) + " bytes");
        TempDir dir;
        const std::string target = dir / "big.bin";
        ASSERT_EQ(platform::openTemporaryJournal(dir / "upd.journal").problem, "");
        FileSinkTerms terms;
        terms.path = target;
        terms.wayBytes = size;
        terms.hashed = true;
        terms.wayHash = hashBytes(file);
        terms.fileSize = size;
        terms.fileHash = *terms.wayHash;
        {
            SinkOpening opening = openFileSink(terms);
            ASSERT_NE(opening.sink, nullptr);
            for (std::size_t at = 0; at < stopAt; at += 16366)
                ASSERT_TRUE(opening.sink->write(file.data() + at, std::min<std::size_t>(16366, stopAt - at)));
            opening.sink->keepAfterStop();
        }
        SinkOpening again = openFileSink(terms);
        ASSERT_NE(again.sink, nullptr);
        EXPECT_TRUE(again.sink->resumedKept());
        EXPECT_EQ(again.sink->received(), stopAt);
        ASSERT_TRUE(again.sink->write(file.data() + stopAt, size - stopAt));
        EXPECT_EQ(again.sink->verdict(), "");
        ASSERT_EQ(again.sink->finish(), "");
        EXPECT_TRUE(readFile(target) == file);
    }
}
