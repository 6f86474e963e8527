// The zstd stream decoder against streams the real zstd tool made: compressed copies and patches,
// whole and cut, good and damaged, fed in pieces of every size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"
#include "update/zstd_stream.h"

namespace {

// Runs the zstd tool in `dir` and returns what it wrote to `output`.
std::string zstdTool(const TempDir& dir, const std::string& arguments, const std::string& output) {
    std::string command = "cd '" + dir.path() + "' && zstd -q -f " + arguments + " -o " + output;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(dir / output);
}

struct Decoded {
    std::string output;
    std::string error;
    bool complete = false;
    bool outputRefused = false;
};

// Feeds `stream` in pieces of `piece` bytes; `outputLimit` bytes of output at most are taken.
Decoded decode(const std::string& stream, std::size_t piece, const std::string& prefix = "",
               std::size_t outputLimit = std::string::npos) {
    ZstdStream decoder(prefix);
    Decoded result;
    auto take = [&](const char* bytes, std::size_t count) -> std::string {
        if (result.output.size() + count > outputLimit) return "too long";
        result.output.append(bytes, count);
        return "";
    };
    for (std::size_t at = 0; at < stream.size() && result.error.empty(); at += piece)
        result.error = decoder.feed(stream.data() + at, std::min(piece, stream.size() - at), take);
    result.complete = decoder.complete();
    result.outputRefused = decoder.outputRefused();
    return result;
}

// A file of a release and its next version: most of it the same, some of it moved and changed,
// as a program's binary changes from one build to the next.
struct Versions {
    std::string oldFile = pattern(600 * 1024, 1);
    std::string newFile = oldFile.substr(1000, 300 * 1024) + pattern(5000, 2) + oldFile.substr(301 * 1024);
};

TEST(ZstdStream, DecodesWhatTheToolMade) {
    TempDir dir;
    Versions v;
    writeFile(dir / "old", v.oldFile);
    writeFile(dir / "new", v.newFile);
    writeFile(dir / "text", std::string(3 << 20, 'a') + "end");
    const std::string copy = zstdTool(dir, "-19 new", "new.zst");
    const std::string bigCopy = zstdTool(dir, "--long=27 text", "text.zst");
    const std::string patch = zstdTool(dir, "-19 --patch-from=old new", "new.patch");
    ASSERT_LT(patch.size(), copy.size() / 10) << "the fixture's patch should be far smaller than its copy";
    const std::string twoFrames = copy + zstdTool(dir, "old", "old.zst");

    struct Case {
        const char* name;
        std::string stream, prefix, expected;
        std::size_t piece;
    };
    const Case cases[] = {
        // The whole stream at once, and a byte at a time: frame and block ends fall anywhere.
        {"compressed copy at once", copy, "", v.newFile, copy.size()},
        {"compressed copy byte by byte", copy, "", v.newFile, 1},
        // More output than one output block from every input piece.
        {"copy of a long run in two pieces", bigCopy, "", std::string(3 << 20, 'a') + "end", bigCopy.size() / 2 + 1},
        // Concatenated frames make the concatenated files, as `zstd -d` makes them.
        {"two frames", twoFrames, "", v.newFile + v.oldFile, 4096},
        {"patch at once", patch, v.oldFile, v.newFile, patch.size()},
        {"patch in odd pieces", patch, v.oldFile, v.newFile, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.stream, c.piece, c.prefix);
        EXPECT_EQ(d.error, "");
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.output.size(), c.expected.size());
        EXPECT_TRUE(d.output == c.expected);
    }
}

TEST(ZstdStream, RefusesWhatCannotBeTheFile) {
    TempDir dir;
    Versions v;
    writeFile(dir / "old", v.oldFile);
    writeFile(dir / "new", v.newFile);
    writeFile(dir / "other", pattern(600 * 1024, 3));
    const std::string copy = zstdTool(dir, "-19 new", "new.zst");
    const std::string patch = zstdTool(dir, "-19 --patch-from=old new", "new.patch");
    // A window of 2^28 bytes, more than a client gives any stream: from a pipe, whose size zstd
    // cannot know and fit the window to.
    writeFile(dir / "big", std::string(1 << 20, 'b'));
    const std::string hugeWindow = zstdTool(dir, "--long=28 - < big", "big.zst");
    std::string damaged = copy;
    for (std::size_t at = damaged.size() / 3; at < damaged.size() / 3 + 16; ++at) damaged[at] ^= 0x5a;

    struct Case {
        const char* name;
        std::string stream, prefix;
        bool failed;    // the feed says the data is bad
        bool complete;  // the decoder says it saw whole frames
    };
    const Case cases[] = {
        // Decoded against another old file, the patch cannot give the new one: zstd's checksum,
        // or its references past the start, say so.
        {"patch on another base", patch, pattern(600 * 1024, 3), true, false},
        {"patch with no base", patch, "", true, false},
        {"damaged in the middle", damaged, "", true, false},
        {"not zstd at all", v.newFile.substr(0, 4096), "", true, false},
        {"window beyond the limit", hugeWindow, "", true, false},
        // Nothing wrong with what arrived, but the end of the frame did not.
        {"cut before the end", copy.substr(0, copy.size() - 10), "", false, false},
        {"nothing at all", "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.stream, 1000, c.prefix);
        EXPECT_EQ(!d.error.empty(), c.failed) << d.error;
        if (c.failed) {
            EXPECT_EQ(d.error.rfind("bad data: ", 0), 0u) << d.error;
        }
        EXPECT_EQ(d.complete, c.complete);
        EXPECT_FALSE(d.outputRefused);
    }
}

TEST(ZstdStream, StopsWhereTheOutputIsRefusedAndStartsAgain) {
    TempDir dir;
    Versions v;
    writeFile(dir / "new", v.newFile);
    const std::string copy = zstdTool(dir, "new", "new.zst");

    Decoded refused = decode(copy, 100, "", 1000);
    EXPECT_EQ(refused.error, "too long");
    EXPECT_TRUE(refused.outputRefused);
    EXPECT_FALSE(refused.complete);

    // Half fed, then from the first byte again, as after a transfer that starts again.
    ZstdStream decoder;
    std::string output;
    auto take = [&](const char* bytes, std::size_t count) {
        output.append(bytes, count);
        return std::string();
    };
    ASSERT_EQ(decoder.feed(copy.data(), copy.size() / 2, take), "");
    decoder.restart();
    output.clear();
    ASSERT_EQ(decoder.feed(copy.data(), copy.size(), take), "");
    EXPECT_TRUE(decoder.complete());
    EXPECT_TRUE(output == v.newFile);
}

}  // namespace
