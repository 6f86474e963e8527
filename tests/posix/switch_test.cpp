// The switch of a release: staged files wait closed beside their targets, go in together, and a
// start after a crash finds the switch before, inside or after it by the journal alone and makes
// the tree one release. The crash is made here by leaving the journal as a killed process would:
// closed without the records that would have followed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "support/recording_channel.h"
#include "support/recording_files.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "update/previous_release.h"
#include "update/release_switch.h"
#include "update/run_log.h"
#include "update/switch_recovery.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Every regular file below `root` by relative path, the program's own journal and log aside.
Files filesBelow(const std::string& root) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string relative = fs::relative(entry.path(), root).generic_string();
        if (relative.rfind("upd.journal", 0) == 0 || relative == "debug.log" ||
            relative.rfind(PREVIOUS_RELEASE_DIR, 0) == 0)
            continue;
        files[relative] = readFile(entry.path().string());
    }
    return files;
}

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Stages `content` for `path` as a run does: a temporary written whole, then its check.
platform::PendingFile staged(const std::string& path, const std::string& content, bool byHash) {
    platform::PendingFile file;
    EXPECT_EQ(platform::beginReplacement(path, file), "");
    EXPECT_EQ(platform::appendToReplacement(file, content.data(), content.size()), "");
    file.check = byHash ? "h " + digestHex(hashBytes(content)) : "n " + std::to_string(content.size());
    EXPECT_EQ(platform::stageReplacement(file), "");
    return file;
}

// The old release, and the new one that drops "gone.txt".
const Files kOld = {{"a.txt", "old a\n"}, {"sub/b.bin", std::string(70000, 'o')}, {"gone.txt", "dropped\n"}};
const Files kNew = {{"a.txt", "new a, longer\n"}, {"sub/b.bin", pattern(90000, 3)}, {"sub/c.txt", "new c\n"}};

enum class Kill { BeforeSwitch, InsideNoneRenamed, InsideSomeRenamed, InsideAllRenamed, AfterSwitch };

struct Case {
    const char* name;
    Kill kill;
    bool byHash;        // the staged files' check: their digest, or their size
    bool alterStaged;   // a staged file that has not gone in is changed before the start
    Files expected;     // the tree after the start
    const char* line;   // what the start logs of it; "" for nothing
};

const Case kCases[] = {
    // Nothing renamed yet: the staged files go, the old release stays.
    {"killed before the switch", Kill::BeforeSwitch, true, false, kOld,
     "startUp: rolled back the update a crash cut short before its switch: 3 staged files removed, the tree is the "
     "release it was"},
    // The set was whole: every file goes in, the removal with them.
    {"killed as the switch began", Kill::InsideNoneRenamed, true, false, kNew,
     "startUp: rolled forward the update a crash cut short inside its switch: 3 more files put in place, 1 removed"},
    // One file went in before the kill: the others follow, judged by their hashes.
    {"killed between two renames", Kill::InsideSomeRenamed, true, false, kNew,
     "startUp: rolled forward the update a crash cut short inside its switch: 2 more files put in place, 1 removed"},
    // The same judged by sizes, as a build without a key stages them.
    {"killed between two renames, checked by size", Kill::InsideSomeRenamed, false, false, kNew,
     "startUp: rolled forward the update a crash cut short inside its switch: 2 more files put in place, 1 removed"},
    // Every rename done but the end not written: the removal is what is left.
    {"killed after the last rename", Kill::InsideAllRenamed, true, false, kNew,
     "startUp: rolled forward the update a crash cut short inside its switch: 0 more files put in place, 1 removed"},
    // A staged file that is not what was fetched does not go in; neither does the rest.
    {"a staged file altered", Kill::InsideNoneRenamed, true, true, kOld, nullptr},
    // The same after one went in: it is put back from what the switch kept.
    {"a staged file altered after one went in", Kill::InsideSomeRenamed, true, true, kOld, nullptr},
    // The switch ended: the start has nothing to do.
    {"killed after the switch", Kill::AfterSwitch, true, false, kNew, ""},
};

TEST(ReleaseSwitch, AStartAfterACrashMakesTheTreeOneRelease) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir prog;
        ScopedCurrentDir here(prog.path());
        for (const auto& [path, content] : kOld) {
            fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
            writeFile(path, content);
        }
        ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
        std::vector<platform::PendingFile> files;
        for (const auto& [path, content] : kNew) files.push_back(staged(path, content, c.byHash));
        if (c.kill != Kill::BeforeSwitch) {
            // As the switch does before its renames.
            std::vector<std::string> targets;
            for (const auto& [path, content] : kNew) targets.push_back(path);
            ASSERT_EQ(keepPreviousRelease(targets, {"gone.txt"}, nullptr).problem, "");
            ASSERT_EQ(platform::journalRemovalStaged("gone.txt"), "");
            ASSERT_EQ(platform::journalSwitchBegins(), "");
        }
        std::size_t renamed = c.kill == Kill::InsideSomeRenamed ? 1 : c.kill >= Kill::InsideAllRenamed ? files.size() : 0;
        for (std::size_t i = 0; i < renamed; ++i) ASSERT_EQ(platform::finishReplacement(files[i]), "");
        if (c.kill == Kill::AfterSwitch) {
            ASSERT_TRUE(platform::removeFile("gone.txt"));
            platform::journalSwitchSettled();
        }
        if (c.alterStaged) writeFile(files.back().temporaryName, std::string(kNew.at("sub/c.txt").size(), 'X'));
        // The kill: the process ends with the journal as it stands.
        platform::closeTemporaryJournal();

        openLog("debug.log");
        platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
        settleLeftSwitch(opening.switchLeft);
        closeLog();
        platform::closeTemporaryJournal();

        EXPECT_EQ(filesBelow(prog.path()), c.expected);
        std::string log = readFile("debug.log");
        if (c.line == nullptr)
            EXPECT_NE(log.find("startUp: rolled back the update a crash cut short inside its switch: "),
                      std::string::npos) << log;
        else if (*c.line == '\0')
            EXPECT_EQ(log, "");
        else
            EXPECT_EQ(log, std::string(c.line) + "\n");
        // A second start finds nothing left to settle.
        EXPECT_EQ(platform::openTemporaryJournal("upd.journal").switchLeft.state, platform::SwitchState::None);
        platform::closeTemporaryJournal();
    }
}

// The child's exit status, or -1 when it did not end within 10 s (then it is killed).
int waitForChild(pid_t child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Temporaries below `root`, by name.
std::vector<std::string> temporariesBelow(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (platform::isReplacementTemporary(entry.path().filename().string())) found.push_back(entry.path().string());
    return found;
}

// A process killed for real (it ends at once, with nothing of its own written after) while the
// records of its staged files may still wait in memory: before "w in" the temporaries are written
// down as made, so the next start removes every one and the tree stays the release it was; from
// "w in" on every staged record is in the journal, so the start finds the whole set.
TEST(ReleaseSwitch, AKillWhileStagedRecordsWaitLeavesOneRelease) {
    struct KillCase {
        const char* name;
        int files;      // staged, beside as many old files
        bool began;     // killed right after "w in"
    };
    const KillCase cases[] = {
        {"a few staged, killed before the switch", 3, false},
        {"more staged than a batch of records, killed before the switch", 300, false},
        {"a few staged, killed as the switch began", 3, true},
        {"more staged than a batch of records, killed as the switch began", 300, true},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir prog;
        ScopedCurrentDir here(prog.path());
        Files oldTree, newTree;
        for (int i = 0; i < c.files; ++i) {
            std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
            oldTree[path] = "old " + std::to_string(i);
            newTree[path] = "new, longer " + std::to_string(i);
        }
        for (const auto& [path, content] : oldTree) {
            fs::create_directories(fs::path(path).parent_path());
            writeFile(path, content);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = platform::openTemporaryJournal("upd.journal").problem.empty();
            std::vector<platform::PendingFile> files;
            for (const auto& [path, content] : newTree) {
                platform::PendingFile file;
                ok = ok && platform::beginReplacement(path, file).empty() &&
                     platform::appendToReplacement(file, content.data(), content.size()).empty();
                file.check = "h " + digestHex(hashBytes(content));
                ok = ok && platform::stageReplacement(file).empty();
                files.push_back(file);
            }
            if (c.began) {
                std::vector<std::string> targets;
                for (const auto& [path, content] : newTree) targets.push_back(path);
                ok = ok && keepPreviousRelease(targets, {}, nullptr).problem.empty() &&
                     platform::journalSwitchBegins().empty();
            }
            // The kill: no destructor, no flush, the journal as the system holds it.
            _exit(ok ? 0 : 1);
        }
        ASSERT_EQ(waitForChild(child), 0) << "the killed process could not stage its files";
        ASSERT_EQ(temporariesBelow(prog.path()).size(), static_cast<std::size_t>(c.files));

        openLog("debug.log");
        platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
        settleLeftSwitch(opening.switchLeft);
        closeLog();
        platform::closeTemporaryJournal();

        EXPECT_EQ(filesBelow(prog.path()), c.began ? newTree : oldTree);
        EXPECT_EQ(temporariesBelow(prog.path()), std::vector<std::string>{});
        if (c.began) {
            EXPECT_EQ(readFile("debug.log"), "startUp: rolled forward the update a crash cut short inside its switch: " +
                                                 std::to_string(c.files) + " more files put in place, 0 removed\n");
        } else {
            // Each went as a staged file or as a temporary written down as made, none twice.
            EXPECT_EQ(opening.removed.size() + opening.switchLeft.rolledBack.size(), static_cast<std::size_t>(c.files));
        }
    }
}

// The run's side: what is staged waits unrenamed and holds no descriptor, goes in at perform()
// with nothing written to the journal between the first rename and the last, and goes away
// unswitched when the run ends without the switch.
TEST(ReleaseSwitch, StagedFilesWaitClosedAndGoInTogether) {
    for (bool switched : {true, false}) {
        SCOPED_TRACE(switched ? "switched" : "abandoned");
        TempDir prog;
        ScopedCurrentDir here(prog.path());
        const int many = 300;
        for (int i = 0; i < many; ++i) writeFile("f" + std::to_string(i), "old");
        writeFile("dropped.txt", "no longer in the release");
        ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
        openLog("debug.log");
        RecordingChannel channel;
        StopFlag stop;
        RunLog log(channel, stop);
        // The journal as each rename and removal of the window finds it.
        RecordingFiles disk;
        std::vector<std::string> journalAtWindowCalls;
        disk.onCall = [&](const RecordingFiles::Call& call) {
            if (call.what == "finishReplacement" || call.what == "removeFile")
                journalAtWindowCalls.push_back(readFile(prog / "upd.journal"));
        };
        const int descriptorsBefore = openDescriptors();
        {
            ReleaseSwitch release(disk);
            for (int i = 0; i < many; ++i) {
                platform::PendingFile file;
                ASSERT_EQ(release.beginReplacement("f" + std::to_string(i), file), "");
                std::string content = "new " + std::to_string(i);
                ASSERT_EQ(platform::appendToReplacement(file, content.data(), content.size()), "");
                file.check = "n " + std::to_string(content.size());
                ASSERT_EQ(release.finishReplacement(file), "");
                EXPECT_TRUE(file.temporaryName.empty()) << "the caller still owns the staged temporary";
            }
            release.stageRemoval("dropped.txt", {});
            EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a staged file holds a descriptor";
            EXPECT_EQ(readFile("f0"), "old") << "a staged file went in before the switch";
            EXPECT_EQ(release.stagedFiles(), static_cast<std::size_t>(many));
            if (switched) release.perform(log, nullptr);
        }
        closeLog();
        platform::closeTemporaryJournal();
        Files files = filesBelow(prog.path());
        EXPECT_EQ(files.size(), static_cast<std::size_t>(switched ? many : many + 1)) << "a temporary was left";
        for (int i = 0; i < many; ++i) {
            std::string name = "f" + std::to_string(i);
            EXPECT_EQ(files[name], switched ? "new " + std::to_string(i) : "old") << name;
        }
        if (!switched) {
            EXPECT_TRUE(journalAtWindowCalls.empty()) << "a run without the switch renamed or removed a file";
            continue;
        }
        // Every rename and the removal find the journal as "w in" left it: the window writes
        // nothing, and the switch was written down as begun before the first rename.
        ASSERT_EQ(journalAtWindowCalls.size(), static_cast<std::size_t>(many + 1));
        const std::string& first = journalAtWindowCalls.front();
        ASSERT_GE(first.size(), 5u);
        EXPECT_EQ(first.substr(first.size() - 5), "w in\n");
        for (const std::string& journal : journalAtWindowCalls) EXPECT_EQ(journal, first);
        // Nothing but renames and removals between the first rename and the last removal.
        std::vector<RecordingFiles::Call> calls = disk.calls();
        auto firstRename = std::find_if(calls.begin(), calls.end(),
                                        [](const RecordingFiles::Call& call) { return call.what == "finishReplacement"; });
        auto removal = std::find_if(calls.begin(), calls.end(),
                                    [](const RecordingFiles::Call& call) { return call.what == "removeFile"; });
        ASSERT_TRUE(firstRename < removal);
        for (auto call = firstRename; call != removal; ++call) EXPECT_EQ(call->what, "finishReplacement");
        std::string logText = readFile("debug.log");
        EXPECT_NE(logText.find("switchRelease: 300 files put in place, 1 removed; renames took "), std::string::npos)
            << logText;
    }
}

}  // namespace
