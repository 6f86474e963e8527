#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_run.h"
#include "support/temp_dir.h"
#include "update/extract.h"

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

// Runs `command` in `dir` with the shell; the test fails when it does.
void run(const std::string& dir, const std::string& command) {
    std::string line = "cd '" + dir + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

unsigned modeOf(const std::string& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

TEST(ExtractArchive, UnpacksBesideItselfAndKeepsTheArchive) {
    struct Case {
        const char* why;
        std::string name;  // the archive's local name
        // Packs the archive at `archive` from files it makes in `src`.
        std::function<void(const std::string& src, const std::string& archive)> pack;
        // Readies the destination before the extraction.
        std::function<void(const TempDir& target)> prepare;
        // Files the destination holds afterwards, with their content.
        std::map<std::string, std::string> files;
        // Directories whose mode must be this afterwards.
        std::map<std::string, unsigned> modes;
    } cases[] = {
        {"the ordinary case", "data.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir inner && echo hello > inner/hello.txt && tar czf '" + a + "' inner/hello.txt");
         },
         {}, {{"inner/hello.txt", "hello\n"}}, {}},
        // A file of the working name's that lies there is a file like any other: never deleted to
        // make room, whether it came from the server or not.
        {"a temp.tgz beside it stays", "data.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "echo hello > hello.txt && tar czf '" + a + "' hello.txt");
         },
         [](const TempDir& t) { writeFile(t / "temp.tgz", "some file of that name"); },
         {{"hello.txt", "hello\n"}, {"temp.tgz", "some file of that name"}}, {}},
        {"an archive named temp.tgz", "temp.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "echo hello > hello.txt && tar czf '" + a + "' hello.txt");
         },
         {}, {{"hello.txt", "hello\n"}}, {}},
        // The member lands as packed and the archive stays as downloaded.
        {"a member named temp.tgz", "data.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "echo 'a member, not the archive' > temp.tgz && tar czf '" + a + "' temp.tgz");
         },
         {}, {{"temp.tgz", "a member, not the archive\n"}}, {}},
        // How most people pack a directory: the first member is "./".
        {"packed with -C dir .", "pkg.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir -p build/sub && echo a > build/a.txt && echo s > build/sub/s.txt && tar czf '" + a +
                          "' -C build .");
         },
         {}, {{"a.txt", "a\n"}, {"sub/s.txt", "s\n"}}, {}},
        {"names with ./ in front", "pkg.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir sub && echo s > sub/s.txt && echo b > b.txt && tar czf '" + a + "' ./sub/s.txt ./b.txt");
         },
         {}, {{"b.txt", "b\n"}, {"sub/s.txt", "s\n"}}, {}},
        // Directories that exist keep their own mode, the destination itself included.
        {"an existing directory keeps its mode", "pkg.tgz",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir -p build/sub && echo s > build/sub/s.txt && chmod 777 build build/sub && tar czf '" + a +
                          "' -C build .");
         },
         [](const TempDir& t) {
             fs::create_directory(t / "sub");
             fs::permissions(t / "sub", fs::perms(0750));
             fs::permissions(t.path(), fs::perms(0750));
         },
         {{"sub/s.txt", "s\n"}}, {{"sub", 0750}, {".", 0750}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir scratch, target;
        fs::create_directory(scratch / "src");
        c.pack(scratch / "src", scratch / "made.tgz");
        std::string archive = readFile(scratch / "made.tgz");
        if (c.prepare) c.prepare(target);
        writeFile(target / c.name, archive);
        TestLog engine;
        int errorsBefore = engine.log.errors();
        {
            ScopedCurrentDir inside(target.path());
            extractArchive(engine.log, c.name);
        }
        for (const auto& [path, content] : c.files) EXPECT_EQ(readFile(target / path), content) << path;
        for (const auto& [path, mode] : c.modes)
            EXPECT_EQ(modeOf(target / path), mode) << path << ": mode " << std::oct << modeOf(target / path);
        EXPECT_EQ(readFile(target / c.name), archive) << "the archive keeps its name and content";
        if (c.files.count("temp.tgz") == 0 && c.name != "temp.tgz") {
            EXPECT_FALSE(fs::exists(target / "temp.tgz"));
        }
        EXPECT_EQ(engine.log.errors(), errorsBefore);
    }
}

TEST(ExtractArchive, AMemberNamedLikeTheArchiveIsRefused) {
    // Archive and member cannot both keep that name: the archive is refused as an error.
    TempDir scratch, target;
    run(scratch.path(), "echo inner > pkg.tgz && tar czf made.tgz pkg.tgz");
    writeFile(target / "pkg.tgz", readFile(scratch / "made.tgz"));
    TestLog engine;
    int before = engine.log.errors();
    {
        ScopedCurrentDir inside(target.path());
        extractArchive(engine.log, "pkg.tgz");
    }
    EXPECT_FALSE(fs::exists(target / "pkg.tgz")) << "removed, so that it is never taken as up to date";
    EXPECT_EQ(engine.log.errors(), before + 1);
}

// Whether the process `pid` still runs: listed and not a zombie, which can do nothing more.
bool running(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return false;
    char line[512] = {};
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// Waits, bounded, for a file that a fake tar writes, and returns its content.
std::string await(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(path) ? readFile(path) : "";
}

TEST(ExtractArchive, StopEndsTarAndWhatItStartedWithinTheBudget) {
    // A fake tar that starts a helper of its own, which would write into the directory later.
    TempDir tools, scratch, target;
    run(scratch.path(), "echo a > a.txt && tar czf made.tgz a.txt");
    writeFile(target / "data.tgz", readFile(scratch / "made.tgz"));
    std::string tarPid = tools / "tar.pid", helperPid = tools / "helper.pid";
    writeFile(tools / "tar", "#!/bin/sh\nsh -c 'echo $$ > " + helperPid + ".part && mv " + helperPid + ".part " +
                                 helperPid + "; sleep 0.4; echo late > " + (target / "late.txt") +
                                 "' &\necho $$ > " + tarPid + ".part && mv " + tarPid + ".part " + tarPid +
                                 "\nsleep 5\n");
    fs::permissions(tools / "tar", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (tools.path() + ":" + oldPath).c_str(), 1);
    TestLog engine;
    int before = engine.log.errors();
    std::atomic<bool> returned{false};
    std::thread update([&] {
        ScopedCurrentDir inside(target.path());
        extractArchive(engine.log, "data.tgz");
        returned = true;
    });
    std::string tar = await(tarPid), helper = await(helperPid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = std::chrono::steady_clock::now();
    engine.stop.request();
    while (!returned && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto took = std::chrono::steady_clock::now() - stopped;
    update.join();
    engine.stop.clear();
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_FALSE(tar.empty()) << "the fake tar never ran";
    ASSERT_FALSE(helper.empty()) << "the fake tar's helper never ran";
    std::printf("[ MEASURED ] stop during tar: %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    // The fake tar would run 5 s: ending well before that shows the stop did not wait for it. The
    // time itself is the stop-latency bench's to judge; a loaded machine under the sanitizers
    // has taken 150 ms here.
    EXPECT_LT(took, std::chrono::seconds(1));

    EXPECT_FALSE(running(std::stoi(tar))) << "tar runs on after the stop";
    EXPECT_FALSE(running(std::stoi(helper))) << "what tar started runs on after the stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(fs::exists(target / "late.txt")) << "what tar started wrote on after the stop";
    // Half unpacked, so the next update must fetch it again; a stop is no error.
    EXPECT_FALSE(fs::exists(target / "data.tgz"));
    EXPECT_EQ(engine.log.errors(), before);
}

TEST(ExtractArchive, FailedExtractionRemovesTheArchiveAndCounts) {
    TempDir target;
    writeFile(target / "broken.tgz", "this is not a gzip stream");
    TestLog engine;
    int before = engine.log.errors();
    {
        ScopedCurrentDir inside(target.path());
        extractArchive(engine.log, "broken.tgz");
    }
    // Gone, so the next update fetches and unpacks it again.
    EXPECT_FALSE(fs::exists(target / "broken.tgz"));
    EXPECT_FALSE(fs::exists(target / "temp.tgz"));
    EXPECT_EQ(engine.log.errors(), before + 1);
}

// One extraction of `archive` in `dir`: its captions and how long it took.
struct Extraction {
    std::vector<std::string> captions;
    std::chrono::steady_clock::duration took;
};

Extraction extractIn(const TempDir& dir, const std::string& archive) {
    TestLog engine;
    auto started = std::chrono::steady_clock::now();
    {
        ScopedCurrentDir inside(dir.path());
        extractArchive(engine.log, archive);
    }
    return {engine.channel.captions(), std::chrono::steady_clock::now() - started};
}

// The captions count 0, 1, 2, ... and none comes before its tick: the n-th a whole n tenths of a
// second after the extraction began, however the machine schedules the wait.
void expectTicks(const Extraction& extraction, const std::string& archive) {
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(extraction.took).count() / 100;
    EXPECT_LE(static_cast<long long>(extraction.captions.size()), tenths) << "a caption came before its tick";
    for (std::size_t i = 0; i < extraction.captions.size(); ++i)
        EXPECT_EQ(extraction.captions[i], "Extracting " + archive + " (" + std::to_string(i) + ")");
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
    // Tar runs past three ticks, so three captions are due; a loaded machine may keep the wait
    // from looking at the last tick before tar ends, so up to ten runs, each checked in full.
    std::size_t most = 0;
    for (int i = 0; i < 10 && most < 3; ++i) {
        Extraction extraction = extractIn(target, "data.tgz");
        expectTicks(extraction, "data.tgz");
        most = std::max(most, extraction.captions.size());
        EXPECT_TRUE(fs::exists(target / "data.tgz"));
    }
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_GE(most, 3u) << "tar ran past three ticks and fewer captions came";
}

TEST(ExtractArchive, QuickTarSetsNoCaptionAndCostsNoTick) {
    TempDir scratch, target;
    writeFile(target / "small.tgz", makeArchive(scratch, "a.txt", "a"));
    // A wait that ran on to the next tick would make every run last 100 ms at least; the wait
    // must return when tar ends, so a run quicker than that comes unless the machine slows every
    // one of ten tiny extractions past it.
    bool quick = false;
    for (int i = 0; i < 10 && !quick; ++i) {
        Extraction extraction = extractIn(target, "small.tgz");
        expectTicks(extraction, "small.tgz");
        quick = extraction.took < std::chrono::milliseconds(100);
    }
    EXPECT_TRUE(quick) << "every extraction lasted until a tick";
}

}  // namespace
