// The temporaries of a replacement: only those this program made are ever removed. A name of
// their form proves nothing; the journal says which are the program's, and after a crash the next
// opening of the journal removes exactly those.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Waits at most 10 s for the child; kills it (by its pid) if it has not ended by then.
int waitForChild(pid_t child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files named like temporaries but none of this program's: an application's own, and the live
// temporaries of another updater that lives in a subdirectory.
struct LookAlike {
    const char* path;
    const char* why;
};
const LookAlike kLookAlikes[] = {
    {".upd-config", "an application's settings at the top"},
    {".upd-backup", "an application's backup"},
    {"sub/.upd-Ab12Cd", "a temporary that a second updater in sub/ is writing"},
    {"sub/deeper/.upd-000000", "the same one more level down"},
};

TEST(Temporaries, NamesThatOnlyLookLikeTemporariesAreKept) {
    TempDir remote, local;
    writeFile(remote / "top.txt", "at the top\n");
    fs::create_directories(remote / "sub/deeper");
    writeFile(remote / "sub/file.txt", "in sub\n");
    writeFile(remote / "sub/deeper/leaf.txt", "leaf\n");
    for (const LookAlike& l : kLookAlikes) {
        fs::create_directories(fs::path(local / l.path).parent_path());
        writeFile(local / l.path, l.why);
    }
    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    std::vector<std::string> log;
    int errors = -1;
    {
        EngineRun run(local.path(), server.url());
        run.runOnce();
        errors = run.errors();
        log = run.log();
    }
    EXPECT_EQ(errors, 0);
    for (const LookAlike& l : kLookAlikes) {
        SCOPED_TRACE(l.why);
        EXPECT_TRUE(fs::exists(local / l.path)) << l.path << " was removed";
        if (fs::exists(local / l.path)) {
            EXPECT_EQ(readFile(local / l.path), l.why);
        }
    }
    for (const std::string& line : log) EXPECT_EQ(line.find("leftover"), std::string::npos) << line;
    EXPECT_EQ(readFile(local / "sub/deeper/leaf.txt"), "leaf\n");
}

// A process that makes temporaries and ends without finishing or abandoning them, as a crash or
// a kill ends it. The next opening of the journal removes exactly those, and none of the files
// that records it did not write name: the journal is this program's, but nothing it says leads
// outside the program directory or to a name of another form.
TEST(TemporaryJournal, AfterACrashTheNextOpeningRemovesOnlyWhatThatProcessMade) {
    TempDir parent;
    const std::string prog = parent / "prog";
    fs::create_directories(prog + "/sub");
    for (const LookAlike& l : kLookAlikes) {
        fs::create_directories(fs::path(prog + "/" + l.path).parent_path());
        writeFile(prog + "/" + l.path, l.why);
    }
    struct Record {
        std::string text;  // as it stands in the journal
        std::string file;  // the file it names, which must stay
        const char* why;
    };
    const Record foreign[] = {
        {"+ ../.upd-beside\n", parent / ".upd-beside", "beside the program directory, never below it"},
        {"+ sub/../../.upd-beside\n", parent / ".upd-beside", "out of it through \"..\""},
        {"+ " + (parent / ".upd-absolu") + "\n", parent / ".upd-absolu", "an absolute path"},
        {"+ notes.txt\n", prog + "/notes.txt", "not of the form of a temporary"},
        {"+ linked/.upd-linked\n", parent / "elsewhere/.upd-linked", "through a directory that is a link now"},
        // Last, since it has no line end.
        {"+ sub/.upd-Ab12Cd", prog + "/sub/.upd-Ab12Cd", "cut off by a crash: without its line end, nothing"},
    };
    fs::create_directory(parent / "elsewhere");
    fs::create_directory_symlink(parent / "elsewhere", prog + "/linked");
    std::string foreignText;
    for (const Record& r : foreign) {
        if (!fs::exists(r.file)) writeFile(r.file, r.why);
        foreignText += r.text;
    }

    const std::string names = parent / "made";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = chdir(prog.c_str()) == 0;
        ok = ok && platform::openTemporaryJournal("upd.journal").problem.empty();
        platform::PendingFile finished, abandoned, top, below;
        ok = ok && platform::beginReplacement("kept.txt", finished).empty() &&
             platform::appendToReplacement(finished, "kept", 4).empty() &&
             platform::finishReplacement(finished).empty();
        ok = ok && platform::beginReplacement("sub/gone.txt", abandoned).empty();
        platform::abandonReplacement(abandoned);
        ok = ok && platform::beginReplacement("a.txt", top).empty() &&
             platform::appendToReplacement(top, "half", 4).empty();
        // By an absolute path, as files fetched ahead are written.
        ok = ok && platform::beginReplacement(prog + "/sub/b.txt", below).empty() &&
             platform::appendToReplacement(below, "half", 4).empty();
        writeFile(names, fs::path(top.temporaryName).filename().string() + "\nsub/" +
                             fs::path(below.temporaryName).filename().string());
        // Records this process did not write, as damage or another hand could leave them.
        std::FILE* journal = std::fopen("upd.journal", "ab");
        ok = ok && journal != nullptr && std::fputs(foreignText.c_str(), journal) >= 0 && std::fclose(journal) == 0;
        // The crash: nothing finished, nothing abandoned, no destructor run.
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitForChild(child), 0) << "the crashed process could not make its temporaries";
    const std::string made = readFile(names);
    std::vector<std::string> expected = {made.substr(0, made.find('\n')), made.substr(made.find('\n') + 1)};
    std::sort(expected.begin(), expected.end());
    for (const std::string& name : expected) {
        ASSERT_TRUE(fs::exists(prog + "/" + name)) << name << " was not left by the crash";
    }

    platform::JournalOpening opening;
    {
        ScopedCurrentDir inside(prog);
        opening = platform::openTemporaryJournal("upd.journal");
        platform::closeTemporaryJournal();
    }
    std::vector<std::string> removed = opening.removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(opening.failed, std::vector<std::string>{});
    EXPECT_EQ(opening.problem, "");
    for (const std::string& name : expected) EXPECT_FALSE(fs::exists(prog + "/" + name)) << name;
    for (const LookAlike& l : kLookAlikes) {
        EXPECT_TRUE(fs::exists(prog + "/" + l.path)) << l.path << " (" << l.why << ") was removed";
    }
    for (const Record& r : foreign) {
        EXPECT_TRUE(fs::exists(r.file)) << r.file << " (" << r.why << ") was removed";
    }
    EXPECT_EQ(readFile(prog + "/kept.txt"), "kept");
    // Started afresh: nothing is left in it to remove.
    EXPECT_EQ(readFile(prog + "/upd.journal"), "");
}

// However a name reaches the program directory (".", doubled separators, "..", an absolute path,
// one through a link to it), the temporary made for it is written down under the name the
// journal's directory gives it, and a crash leaves nothing the next start does not remove.
TEST(TemporaryJournal, EveryFormOfANameBelowIsWrittenDownAsItsTemporary) {
    TempDir root;
    const std::string prog = root / "prog";
    fs::create_directories(prog + "/sub/deeper");
    fs::create_directory_symlink(prog, root / "link");
    const std::string forms[] = {
        "plain.txt",
        "./dot.txt",
        "sub//doubled.txt",
        "sub/./deeper/dotted.txt",
        "sub/deeper/../climbed.txt",
        prog + "/sub/absolute.txt",
        (root / "link") + "/sub/through-link.txt",
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = chdir(prog.c_str()) == 0 && platform::openTemporaryJournal("upd.journal").problem.empty();
        for (const std::string& name : forms) {
            platform::PendingFile file;
            ok = ok && platform::beginReplacement(name, file).empty() && !file.journaled.empty() &&
                 platform::appendToReplacement(file, "half", 4).empty();
        }
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitForChild(child), 0) << "the crashed process could not make its temporaries";
    std::size_t made = 0;
    for (const auto& entry : fs::recursive_directory_iterator(prog))
        made += platform::isReplacementTemporary(entry.path().filename().string()) ? 1 : 0;
    ASSERT_EQ(made, std::size(forms));

    platform::JournalOpening opening;
    {
        ScopedCurrentDir inside(prog);
        opening = platform::openTemporaryJournal("upd.journal");
        platform::closeTemporaryJournal();
    }
    EXPECT_EQ(opening.removed.size(), std::size(forms));
    for (const std::string& name : opening.removed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find("./"), std::string::npos);
        EXPECT_EQ(name.find("//"), std::string::npos);
        EXPECT_NE(name.front(), '/');
    }
    for (const auto& entry : fs::recursive_directory_iterator(prog))
        EXPECT_FALSE(platform::isReplacementTemporary(entry.path().filename().string())) << entry.path();
}

// An archive written down before it lands and not struck out (the process ended before tar did)
// is named by the next opening, and stays written down until the caller says it dealt with it.
TEST(TemporaryJournal, NamesTheArchivesAnEarlierProcessDidNotFinishUnpacking) {
    TempDir parent;
    const std::string prog = parent / "prog";
    fs::create_directories(prog + "/sub");
    fs::create_directory(parent / "elsewhere");
    fs::create_directory_symlink(parent / "elsewhere", prog + "/linked");
    ScopedCurrentDir inside(prog);
    ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
    EXPECT_EQ(platform::journalUnpackPending("left.tgz"), "");
    EXPECT_EQ(platform::journalUnpackPending("sub/unpacked.tgz"), "");
    EXPECT_EQ(platform::journalUnpackPending(prog + "/sub/left.tgz"), "");
    platform::journalUnpackDone("sub/unpacked.tgz");
    // Outside the program directory: nothing of its own to write down.
    EXPECT_EQ(platform::journalUnpackPending(parent / "beside.tgz"), "");
    platform::closeTemporaryJournal();
    {
        // Records this process did not write, as damage or another hand could leave them.
        std::FILE* journal = std::fopen("upd.journal", "ab");
        ASSERT_NE(journal, nullptr);
        std::fputs("u ../beside.tgz\nu linked/elsewhere.tgz\nu /abs.tgz\nu sub/cut.tgz", journal);
        std::fclose(journal);
    }
    platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
    std::vector<std::string> pending = opening.unpackPending;
    std::sort(pending.begin(), pending.end());
    const std::vector<std::string> expected = {"left.tgz", std::string("sub") + platform::kSeparator + "left.tgz"};
    EXPECT_EQ(pending, expected);
    EXPECT_EQ(opening.removed, std::vector<std::string>{});
    // Still written down, for a start that ends before it deals with them.
    platform::closeTemporaryJournal();
    opening = platform::openTemporaryJournal("upd.journal");
    pending = opening.unpackPending;
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, expected);
    for (const std::string& name : expected) platform::journalUnpackDone(name);
    platform::closeTemporaryJournal();
    EXPECT_EQ(readFile(prog + "/upd.journal"), "");
    EXPECT_EQ(platform::openTemporaryJournal("upd.journal").unpackPending, std::vector<std::string>{});
    platform::closeTemporaryJournal();
}

// A temporary a stop kept is not a crash's leftover: the next openings leave it, until a run takes
// it up (to resume it or drop it) or it is too old to be worth resuming. Written down again by
// each opening, superseded by a later part kept for the same file, and gone like any other
// temporary after a crash once it is being resumed.
TEST(TemporaryJournal, APartKeptAfterAStopOutlivesStartsUntilTakenOrTooOld) {
    TempDir parent;
    const std::string prog = parent / "prog";
    fs::create_directories(prog + "/sub");
    ScopedCurrentDir inside(prog);
    ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
    auto keep = [](const std::string& name, const std::string& bytes, const std::string& check) {
        platform::PendingFile file;
        EXPECT_EQ(platform::beginReplacement(name, file), "");
        EXPECT_EQ(platform::appendToReplacement(file, bytes.data(), bytes.size()), "");
        std::string temporary = file.temporaryName;
        EXPECT_EQ(platform::keepReplacement(file, check), "");
        EXPECT_TRUE(file.temporaryName.empty()) << "still the caller's after it was kept";
        return temporary;
    };
    const std::string superseded = keep("big.bin", "first", "check 1");
    const std::string big = keep("big.bin", "half", "check 2");
    EXPECT_FALSE(fs::exists(superseded)) << "a part kept earlier for the same file stays";
    // A name and a check with a tab and a line end, which the records must carry whole.
    const std::string odd = keep(prog + "/sub/tab\tname.bin", "odd", "t 1\t2\nx");
    const std::string resumedThenCrashed = keep("c.bin", "c", "check c");
    platform::PendingFile crashed;
    ASSERT_EQ(platform::beginReplacement("crash.bin", crashed), "");
    platform::closeTemporaryJournal();
    {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        writeFile(prog + "/.upd-old000", "old");
        writeFile(parent / ".upd-beside", "not below");
        std::FILE* journal = std::fopen("upd.journal", "ab");
        ASSERT_NE(journal, nullptr);
        std::string records = "k .upd-old000\told.bin\t" + std::to_string(now - platform::KEPT_PART_SECONDS - 60) +
                              "\tcheck\nk ../.upd-beside\tx.bin\t" + std::to_string(now) + "\tcheck\n";
        std::fputs(records.c_str(), journal);
        std::fclose(journal);
    }

    platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
    EXPECT_EQ(opening.removed, std::vector<std::string>{fs::path(crashed.temporaryName).filename().string()});
    EXPECT_EQ(opening.removedKept, std::vector<std::string>{"old.bin"});
    EXPECT_FALSE(fs::exists(prog + "/.upd-old000"));
    EXPECT_TRUE(fs::exists(parent / ".upd-beside")) << "a record led outside the program directory";
    EXPECT_TRUE(fs::exists(big) && fs::exists(odd) && fs::exists(resumedThenCrashed));
    std::optional<platform::KeptPart> part = platform::takeKeptPart("big.bin");
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->check, "check 2");
    EXPECT_EQ(fs::path(part->temporary), fs::absolute(big));
    EXPECT_FALSE(platform::takeKeptPart("big.bin").has_value()) << "taken twice";
    platform::PendingFile resumed;
    ASSERT_EQ(platform::resumeReplacement("big.bin", *part, resumed), "");
    EXPECT_EQ(platform::appendToReplacement(resumed, "rest", 4), "");
    EXPECT_EQ(platform::finishReplacement(resumed), "");
    EXPECT_EQ(readFile(prog + "/big.bin"), "halfrest");
    std::optional<platform::KeptPart> oddPart = platform::takeKeptPart("sub/tab\tname.bin");
    ASSERT_TRUE(oddPart.has_value());
    EXPECT_EQ(oddPart->check, "t 1\t2\nx");
    platform::dropKeptPart(*oddPart);
    EXPECT_FALSE(fs::exists(odd));
    std::optional<platform::KeptPart> cPart = platform::takeKeptPart("c.bin");
    ASSERT_TRUE(cPart.has_value());
    platform::PendingFile cFile;
    ASSERT_EQ(platform::resumeReplacement("c.bin", *cPart, cFile), "");
    // The crash while it is resumed: nothing finished, nothing abandoned.
    platform::closeTemporaryJournal();

    opening = platform::openTemporaryJournal("upd.journal");
    EXPECT_EQ(opening.removed, std::vector<std::string>{fs::path(resumedThenCrashed).filename().string()});
    EXPECT_EQ(opening.removedKept, std::vector<std::string>{});
    EXPECT_FALSE(platform::takeKeptPart("sub/tab\tname.bin").has_value()) << "dropped, yet kept";
    EXPECT_FALSE(platform::takeKeptPart("c.bin").has_value());
    platform::closeTemporaryJournal();
    close(static_cast<int>(crashed.handle));
    close(static_cast<int>(cFile.handle));
}

}  // namespace
