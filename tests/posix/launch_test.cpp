// What a program the updater launches really holds: its open descriptors as the kernel lists them
// in /proc/self/fd from inside the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "base/debug_log.h"
#include "support/test_run.h"
#include "support/temp_dir.h"
#include "update/extract.h"

namespace fs = std::filesystem;

namespace {

// One open descriptor of the child: where it leads and how it is open ("r" read-only, "w"
// write-only, "rw" both), from the permissions /proc gives its link.
struct Held {
    std::string target;
    std::string access;
    bool operator==(const Held&) const = default;
};
using Descriptors = std::map<int, Held>;

void PrintTo(const Held& held, std::ostream* out) {
    *out << "(" << held.access << ") -> " << held.target;
}

std::ostream& operator<<(std::ostream& out, const Descriptors& fds) {
    for (const auto& [fd, held] : fds) out << "\n  " << fd << " (" << held.access << ") -> " << held.target;
    return out;
}

// Lists the descriptors of the process that runs it, one "fd access target" line each, into the
// file its argument names, then creates that name with ".done". Python opens nothing of its own
// that stays open (it closes the script before running it), and its listing's own descriptor is
// closed by the time the links are read.
const char* const kReporter = R"(import os, sys
names = os.listdir("/proc/self/fd")
lines = []
for name in names:
    try:
        target = os.readlink("/proc/self/fd/" + name)
    except OSError:
        continue
    with open("/proc/self/fdinfo/" + name) as info:
        flags = int(info.read().split("flags:")[1].split()[0], 8)
    lines.append("%s %s %s" % (name, ("r", "w", "rw")[flags & 3], target))
with open(sys.argv[1], "w") as out:
    out.write("\n".join(lines) + "\n")
open(sys.argv[1] + ".done", "w").close()
)";

Descriptors parseReport(const std::string& text) {
    Descriptors fds;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int fd = -1;
        Held held;
        fields >> fd >> held.access;
        std::getline(fields >> std::ws, held.target);
        if (fd >= 0) fds[fd] = held;
    }
    return fds;
}

// The shell command that runs the reporter, writing to `report`.
std::string reportCommand(const TempDir& work, const std::string& report) {
    writeFile(work / "report.py", kReporter);
    return "/usr/bin/python3 -I -S '" + (work / "report.py") + "' '" + report + "'";
}

// Waits, bounded, for a report the child writes and then closes.
std::string awaitReport(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path + ".done")) return readFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// What the program holds while it runs and no child of it may see: the log, a socket pair and a
// connection the way libcurl opens them (without close-on-exec), a file open for writing.
class ProgramDescriptors {
public:
    explicit ProgramDescriptors(const TempDir& dir) {
        openLog(dir / "debug.log");
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        file_ = open((dir / "written.dat").c_str(), O_WRONLY | O_CREAT, 0600);
    }
    ~ProgramDescriptors() {
        closeLog();
        for (int fd : {pair_[0], pair_[1], socket_, file_})
            if (fd >= 0) close(fd);
    }

private:
    int pair_[2] = {-1, -1};
    int socket_ = -1;
    int file_ = -1;
};

std::string makeArchive(const TempDir& scratch) {
    writeFile(scratch / "a.txt", "a");
    std::string archive = scratch / "made.tgz";
    std::string command = "tar czf '" + archive + "' -C '" + scratch.path() + "' a.txt";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(archive);
}

struct PathFirst {
    explicit PathFirst(const std::string& dir) : old_(std::getenv("PATH")) {
        setenv("PATH", (dir + ":" + old_).c_str(), 1);
    }
    ~PathFirst() { setenv("PATH", old_.c_str(), 1); }
    std::string old_;
};

TEST(Launch, AChildHoldsOnlyTheStreamsItIsGiven) {
    const std::string kNull = "/dev/null";
    struct Case {
        const char* why;
        // Starts a child that lists its descriptors into `report` and then creates report.done.
        std::function<void(const TempDir& work, const std::string& report)> launch;
        // What the child must hold, given the work directory.
        std::function<Descriptors(const TempDir& work)> expected;
    } cases[] = {
        // tar reads the archive that was checked, read-only, as its standard input; nothing else.
        {"tar during an extraction",
         [](const TempDir& work, const std::string& report) {
             TempDir scratch;
             fs::create_directory(work / "tools");
             fs::create_directory(work / "target");
             writeFile(work / "target/data.tgz", makeArchive(scratch));
             writeFile(work / "tools/tar",
                       "#!/bin/sh\n" + reportCommand(work, report) + "\nexec /usr/bin/tar \"$@\"\n");
             fs::permissions(work / "tools/tar", fs::perms::owner_all);
             PathFirst path(work / "tools");
             TestLog engine;
             ScopedCurrentDir inside(work / "target");
             extractArchive(engine.log, "data.tgz");
         },
         [&](const TempDir& work) {
             return Descriptors{{0, {fs::canonical(work / "target/data.tgz").string(), "r"}},
                                {1, {kNull, "w"}},
                                {2, {kNull, "w"}}};
         }},
        // The post-install script: the null device as its streams and the verified bytes,
        // read-only, as descriptor 3.
        {"post-install script",
         [](const TempDir& work, const std::string& report) {
             auto started = platform::launchScriptText("exec " + reportCommand(work, report) + "\n");
             (void)started;
         },
         [&](const TempDir&) {
             return Descriptors{{0, {kNull, "r"}},
                                {1, {kNull, "w"}},
                                {2, {kNull, "w"}},
                                {3, {"/memfd:postinstall (deleted)", "r"}}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir work;
        ProgramDescriptors held(work);
        std::string report = work / "fds.txt";
        c.launch(work, report);
        std::string text = awaitReport(report);
        ASSERT_FALSE(text.empty()) << "the child wrote no report";
        Descriptors actual = parseReport(text);
        Descriptors expected = c.expected(work);
        EXPECT_EQ(actual, expected) << "\nexpected:" << expected << "\nactual:" << actual;
    }
}

// A launched program starts in the directory it is given, named from this process's current
// directory, which stays where it was: tar unpacks into the archive's directory and the script
// runs in the program directory without the updater ever entering them.
TEST(LaunchDirectory, TheChildStartsWhereItIsToldAndThisProcessStaysPut) {
    struct Case {
        const char* why;
        bool script;            // launchScriptText, else launchHidden
        const char* directory;  // as given
        const char* lands;      // where the mark must appear, below the current directory
    } cases[] = {
        {"a program in a subdirectory", false, "sub/deeper", "sub/deeper/mark.txt"},
        {"a program, no directory given", false, "", "mark.txt"},
        {"a script in a subdirectory", true, "sub", "sub/mark.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir work;
        fs::create_directories(work / "sub/deeper");
        ScopedCurrentDir inside(work.path());
        const std::string before = platform::currentDir();
        if (c.script) {
            ASSERT_EQ(platform::launchScriptText("touch mark.txt\n", c.directory), "");
        } else {
            platform::Process touch = platform::launchHidden("touch", "mark.txt", nullptr, c.directory);
            ASSERT_TRUE(touch.launched) << touch.error;
            ASSERT_EQ(platform::waitProcess(touch, 5000), platform::WaitResult::Ended);
        }
        // The script is not waited for: bounded by count and time.
        for (int i = 0; i < 500 && !fs::exists(work / c.lands); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(work / c.lands)) << "the child ran somewhere else";
        EXPECT_EQ(platform::currentDir(), before);
    }
}

}  // namespace
