#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/recording_channel.h"
#include "support/temp_dir.h"
#include "update/extract.h"
#include "update/run_control.h"

namespace fs = std::filesystem;

namespace {

// A gzip-compressed tar archive holding `member` with `content`, made by the real tar.
std::string makeArchive(const TempDir& scratch, const std::string& member, const std::string& content) {
    fs::create_directories(fs::path(scratch / "src") / fs::path(member).parent_path());
    writeFile(scratch / ("src/" + member), content);
    std::string archive = scratch / "made.tgz";
    std::string command = "tar czf '" + archive + "' -C '" + (scratch / "src") + "' '" + member + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(archive);
}

TEST(ExtractArchive, UnpacksBesideItselfAndKeepsTheArchive) {
    struct Case {
        std::string name;
        bool staleWorkingFile;
        const char* why;
    } cases[] = {
        {"data.tgz", false, "the ordinary case"},
        {"data.tgz", true, "a stale temp.tgz from a cut-short run is replaced first"},
        {"temp.tgz", false, "an archive named like the working file is not deleted before use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir scratch, target;
        std::string archive = makeArchive(scratch, "inner/hello.txt", "hello from the archive\n");
        writeFile(target / c.name, archive);
        if (c.staleWorkingFile) writeFile(target / "temp.tgz", "stale leftovers");
        RecordingChannel channel;
        int errorsBefore = runErrorCount();
        {
            ScopedCurrentDir inside(target.path());
            extractArchive(c.name);
        }
        EXPECT_EQ(readFile(target / "inner/hello.txt"), "hello from the archive\n");
        EXPECT_EQ(readFile(target / c.name), archive) << "the archive keeps its name and content";
        if (c.name != "temp.tgz") {
            EXPECT_FALSE(fs::exists(target / "temp.tgz"));
        }
        EXPECT_EQ(runErrorCount(), errorsBefore);
    }
}

TEST(ExtractArchive, FailedExtractionRemovesTheArchiveAndCounts) {
    TempDir target;
    writeFile(target / "broken.tgz", "this is not a gzip stream");
    RecordingChannel channel;
    int before = runErrorCount();
    {
        ScopedCurrentDir inside(target.path());
        extractArchive("broken.tgz");
    }
    // Gone, so the next update fetches and unpacks it again.
    EXPECT_FALSE(fs::exists(target / "broken.tgz"));
    EXPECT_FALSE(fs::exists(target / "temp.tgz"));
    EXPECT_EQ(runErrorCount(), before + 1);
}

TEST(ExtractArchive, CaptionCountsTenthsOfASecondWhileTarRuns) {
    // A fake tar first on the search path that takes about 350 ms and then unpacks nothing.
    TempDir tools, scratch, target;
    // A real archive, made before the fake tar is on the path: anything else is refused unread.
    writeFile(target / "data.tgz", makeArchive(scratch, "a.txt", "a"));
    writeFile(tools / "tar", "#!/bin/sh\nsleep 0.35\n");
    fs::permissions(tools / "tar", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (tools.path() + ":" + oldPath).c_str(), 1);
    RecordingChannel channel;
    {
        ScopedCurrentDir inside(target.path());
        extractArchive("data.tgz");
    }
    setenv("PATH", oldPath.c_str(), 1);
    std::vector<std::string> captions = channel.captions();
    ASSERT_GE(captions.size(), 3u);
    // Scheduling may add one tick on a loaded machine, never fewer than the three full ones.
    ASSERT_LE(captions.size(), 4u);
    for (std::size_t i = 0; i < captions.size(); ++i)
        EXPECT_EQ(captions[i], "Extracting data.tgz (" + std::to_string(i) + ")");
    EXPECT_TRUE(fs::exists(target / "data.tgz"));
}

TEST(ExtractArchive, QuickTarSetsNoCaptionAndCostsNoTick) {
    TempDir scratch, target;
    writeFile(target / "small.tgz", makeArchive(scratch, "a.txt", "a"));
    RecordingChannel channel;
    auto started = std::chrono::steady_clock::now();
    {
        ScopedCurrentDir inside(target.path());
        extractArchive("small.tgz");
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(channel.captions().empty());
    // The wait returns when tar ends rather than at the next 100 ms tick.
    EXPECT_LT(took, std::chrono::milliseconds(95));
}

}  // namespace
