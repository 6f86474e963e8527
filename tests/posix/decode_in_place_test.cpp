// A compressed copy or a patch decoded straight into its temporary: the exact file, with no
// window of the file's size in the decoder, and what the process holds of the file's pages
// given back as the decoding goes on.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_view.h"
#include "support/temp_dir.h"
#include "update/file_sink.h"
#include "update/patch_base.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

// A zstd frame of `content`; with `prefix`, a patch from it, its window over both as the
// publisher's tool makes it.
std::string zstdOf(const std::string& content, const std::string& prefix = "") {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 26);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The resident bytes of the mapping of this process that holds `address` (/proc/self/smaps).
std::uint64_t residentBytesAt(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stoull(line.substr(4)) * 1024;
        }
    }
    return 0;
}

struct Versions {
    // 24 MiB of content with long repeats; the new one has parts changed, moved and repeated,
    // so the patch refers to the old file and far back into what it made itself.
    std::string oldFile, newFile;
    Versions() {
        const std::string block = pattern(3 * kMiB, 11);
        oldFile = block + pattern(9 * kMiB, 12) + block + pattern(9 * kMiB, 13);
        newFile = oldFile.substr(12 * kMiB) + pattern(kMiB, 14) + oldFile.substr(0, 11 * kMiB);
    }
};

}  // namespace

TEST(DecodeInPlace, APatchOrACompressedCopyIsTheExactFileWithoutAWindowOfItsSize) {
    const Versions v;
    struct Case {
        const char* why;
        WayKind kind;
        bool restartHalfway;  // a try from the first byte after half the stream
        bool fileSizeShort;   // the manifest's size one byte less than what the stream makes
        std::string refusal;
    };
    const Case cases[] = {
        {"a patch", WayKind::Patch, false, false, ""},
        {"a compressed copy", WayKind::Compressed, false, false, ""},
        // In place a restart leaves the bytes of the try before; the new try writes over them.
        {"a patch tried again from its first byte", WayKind::Patch, true, false, ""},
        // The view is the file's size: the decoder fails at the first byte past it.
        {"a patch that decodes to more than the file", WayKind::Patch, false, true,
         "it decodes to more than the file's 25165823 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string target = dir / "big.bin";
        writeFile(target, v.oldFile);
        const std::string stream = c.kind == WayKind::Patch ? zstdOf(v.newFile, v.oldFile) : zstdOf(v.newFile);
        ASSERT_FALSE(stream.empty());
        FileSinkTerms terms;
        terms.path = target;
        terms.wayBytes = stream.size();
        terms.hashed = true;
        terms.wayHash = hashBytes(stream);
        terms.kind = c.kind;
        terms.base = hashBytes(v.oldFile);
        terms.fileSize = v.newFile.size() - (c.fileSizeShort ? 1 : 0);
        terms.fileHash = hashBytes(v.newFile);
        SinkOpening opening = openFileSink(terms);
        ASSERT_NE(opening.sink, nullptr) << opening.cannotWrite << opening.cannotDecode;
        FileSink& sink = *opening.sink;
        EXPECT_TRUE(sink.decodesInPlace());
        const std::size_t piece = 64 * 1024;
        auto feed = [&](std::size_t upTo) {
            bool taken = true;
            for (std::size_t at = sink.received(); at < upTo && taken; at += piece)
                taken = sink.write(stream.data() + at, std::min(piece, upTo - at));
            return taken;
        };
        if (c.restartHalfway) {
            ASSERT_TRUE(feed(stream.size() / 2)) << sink.refusal();
            ASSERT_EQ(sink.startAgain(), "");
        }
        bool taken = feed(stream.size());
        // Without the view the decoder would hold a window as big as the file.
        EXPECT_LT(sink.decoderBytes(), 2 * kMiB);
        EXPECT_EQ(sink.refusal(), c.refusal);
        EXPECT_EQ(taken, c.refusal.empty());
        if (!c.refusal.empty()) {
            opening.sink.reset();
            EXPECT_EQ(readFile(target), v.oldFile) << "a wrong file replaced the local one";
            continue;
        }
        ASSERT_EQ(sink.verdict(), "");
        ASSERT_EQ(sink.finish(), "");
        EXPECT_TRUE(readFile(target) == v.newFile) << "not the exact file";
    }
}

// The control for the bound above: the same patch through a decoder that keeps its own window.
TEST(DecodeInPlace, WithoutTheViewTheDecoderHoldsAWindowOfTheFilesSize) {
    const Versions v;
    const std::string patch = zstdOf(v.newFile, v.oldFile);
    DecodeWriter decode(v.oldFile);
    WriterChain chain;
    chain.add(decode);
    for (std::size_t at = 0; at < patch.size(); at += 65536)
        ASSERT_EQ(chain.write(patch.data() + at, std::min<std::size_t>(65536, patch.size() - at)), "");
    EXPECT_EQ(decode.verdict(), "");
    EXPECT_GT(decode.decoderBytes(), v.newFile.size() / 2);
}

TEST(FileView, WrittenBytesStayInTheFileWhileTheProcessGivesTheirPagesBack) {
    TempDir dir;
    const std::string target = dir / "out.bin";
    platform::PendingFile file;
    ASSERT_EQ(platform::beginReplacement(target, file), "");
    platform::FileView view;
    const std::uint64_t size = 32 * kMiB + 5;
    ASSERT_EQ(view.open(file, size), "");
    ASSERT_TRUE(view.isOpen());
    const std::string content = pattern(size, 21);
    std::uint64_t mostResident = 0;
    for (std::uint64_t at = 0; at < size; at += kMiB) {
        std::uint64_t n = std::min<std::uint64_t>(kMiB, size - at);
        std::copy(content.data() + at, content.data() + at + n, view.bytes() + at);
        // Given back every 4 MiB (the decoder does so every 1 MiB).
        if ((at + n) % (4 * kMiB) == 0) view.release(at + n);
        mostResident = std::max(mostResident, residentBytesAt(view.bytes()));
    }
    EXPECT_LE(mostResident, 5 * kMiB) << "the pages written were not given back";
    EXPECT_GT(mostResident, 0u) << "the resident size of the view was not found";
    // Pages given back are read again from the file.
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 100, view.bytes()));
    view.close();
    ASSERT_EQ(platform::finishReplacement(file), "");
    EXPECT_TRUE(readFile(target) == content);
}

// The old content a patch applies to is the program's own copy: what the application does to the
// local file meanwhile (cut it short, write it anew) changes nothing of what was checked.
TEST(PatchBase, TheCheckedContentStaysWhateverBecomesOfTheLocalFile) {
    const std::string old = pattern(3 * kMiB + 17, 41);
    struct Case {
        const char* why;
        std::string local;    // what the local file holds when the patch is to be applied
        std::string refusal;  // of load()
        std::string after;    // what the local file becomes once it was loaded; "" : cut to nothing
    };
    const Case cases[] = {
        {"the base, then cut short", old, "", ""},
        {"the base, then written anew", old, "", pattern(5 * kMiB, 42)},
        {"changed before it was read", pattern(3 * kMiB + 17, 43), "the local file is not the content the patch applies to",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string local = dir / "app.bin";
        writeFile(local, c.local);
        PatchBase base;
        EXPECT_EQ(base.load(local, hashBytes(old)), c.refusal);
        if (!c.refusal.empty()) continue;
        EXPECT_TRUE(base.mapped()) << "read into memory rather than mapped";
        writeFile(local, c.after);
        base.release();
        EXPECT_TRUE(base.bytes() == old) << "the content changed with the local file";
    }
}
