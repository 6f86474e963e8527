// When the system refuses one of the calls that hardly ever fail, the engine says so and stops
// short of harm: a walk that cannot climb out of a directory writes nothing where it then stands,
// and a file whose temporary cannot be emptied is not written. The refusals come from the
// platform layer's seam (failNextChangeDir, failNextRestartReplacement); the servers are real.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/post_install.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "support/test_run.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "ui/event_loop.h"
#include "update/download.h"
#include "update/update_channel.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";

// Every file and directory below `root` by relative path ("a/" for a directory), with a file's
// bytes; the top-level debug.log is the run's own record and is left out.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).generic_string();
        if (relative == "debug.log") continue;
        out[entry.is_directory() ? relative + "/" : relative] =
            entry.is_directory() ? "" : readFile(entry.path().string());
    }
    return out;
}

bool holds(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

enum class Refusal { None, InTheSurvey, InTheSynchronisation };

// Passes everything on to the run's recording channel; asks for the next climb to fail when the
// total arrives, which the worker posts just before the synchronisation pass starts.
class RefuseClimbAtTotal : public UpdateChannel {
public:
    explicit RefuseClimbAtTotal(UpdateChannel& next) : next_(next) {}
    void notice(int code, std::int64_t value) override {
        if (code == PROGRESS_TOTAL && !armed_) {
            armed_ = true;
            platform::failNextChangeDir("..");
        }
        next_.notice(code, value);
    }
    void caption(const std::string& text) override { next_.caption(text); }

private:
    UpdateChannel& next_;
    bool armed_ = false;
};

TEST(RefusedClimb, EndsTheRunWithAnErrorAndWritesNothingInTheWrongPlace) {
    struct Case {
        const char* name;
        Refusal refusal;
        const char* pass;  // the pass that meets the refusal, as the log names it
    };
    const Case cases[] = {
        // The control row: the same tree mirrored whole, so the others' faults are the refusal's.
        {"no refusal", Refusal::None, ""},
        // The survey makes directories and hands the synchronisation pass its current directory.
        {"leaving a directory in the survey", Refusal::InTheSurvey, "getTotalSize"},
        // The synchronisation pass writes files: one directory down, beside the next ones.
        {"leaving a directory in the synchronisation pass", Refusal::InTheSynchronisation, "parseFileList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir remote, parent;
        // Two directories and a file beside them, whatever order the listing gives them in: each
        // would land inside the directory the walk failed to leave.
        writeFile(remote / "top.txt", "at the top\n");
        fs::create_directories(remote / "a");
        writeFile(remote / "a/inner.txt", "in a\n");
        fs::create_directories(remote / "b");
        writeFile(remote / "b/other.txt", "in b\n");
        const std::string prog = parent / "prog";
        fs::create_directory(prog);
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();

        std::vector<std::string> log, captions;
        int errors = -1;
        {
            EngineRun run(prog, server.url());
            RefuseClimbAtTotal refuse(run.channel);
            if (c.refusal == Refusal::InTheSurvey) platform::failNextChangeDir("..");
            if (c.refusal == Refusal::InTheSynchronisation) run.useChannel(refuse);
            run.runOnce();
            errors = run.errors();
            log = run.log();
            captions = run.channel.captions();
        }

        const auto remoteTree = tree(remote.path());
        const auto local = tree(prog);
        for (const auto& [path, content] : local) {
            auto found = remoteTree.find(path);
            EXPECT_TRUE(found != remoteTree.end() && found->second == content) << "written in the wrong place: " << path;
        }
        ASSERT_FALSE(captions.empty());
        if (c.refusal == Refusal::None) {
            EXPECT_EQ(local, remoteTree);
            EXPECT_EQ(errors, 0);
            EXPECT_EQ(captions.back(), kAllUpdated);
            continue;
        }
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(captions.back(), kIncomplete);
        const std::string why = ": No such file or directory; the walk stops here";
        const std::string line = std::string(c.pass) + ": cannot leave directory ";
        EXPECT_TRUE(holds(log, line + "a" + why) || holds(log, line + "b" + why)) << "no log line says why";
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "downloadThread: errors: 1");
        EXPECT_EQ(log.back(), "downloadThread: done");
        if (c.refusal == Refusal::InTheSurvey) {
            EXPECT_FALSE(holds(log, "downloadThread: totalsize found")) << "a pass started from where the survey was lost";
        }
    }
}

// Bytes that arrived ahead without their hash must go before the file comes again, hashed: a
// temporary that cannot be emptied fails the file, which keeps its old bytes.
TEST(RefusedTruncation, FailsTheFileAndLeavesTheOldOne) {
    const std::string content = pattern(5000, 4);
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        // The control row: emptied and fetched again, the signed file lands.
        {"emptied", false},
        {"refused", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir remote, parent;
        writeFile(remote / "f.txt", content);
        const std::string prog = parent / "prog";
        fs::create_directory(prog);
        writeFile(prog + "/f.txt", "old");
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        const std::string url = server.url() + "f.txt";

        std::vector<std::string> log;
        int errors = -1;
        {
            EngineRun run(prog, server.url());
            TestRun engine(run.config);
            // Planned as a file the manifest does not hold, then written as one it does.
            engine.run.filesAhead().plan(url, prog + "/f.txt", static_cast<std::int64_t>(content.size()), false);
            engine.run.filesAhead().fetch();
            ManifestFile signedCopy;
            signedCopy.size = content.size();
            signedCopy.hash = hashBytes(content);
            if (c.refused) platform::failNextRestartReplacement();
            downloadFile(engine.run, url, "f.txt", static_cast<std::int64_t>(content.size()), &signedCopy);
            errors = engine.run.errors();
            log = run.log();
        }

        // No temporary is left either way.
        const auto local = tree(prog);
        ASSERT_EQ(local.size(), 1u);
        ASSERT_EQ(local.begin()->first, "f.txt");
        const std::string& landed = local.begin()->second;
        EXPECT_TRUE(landed == (c.refused ? "old" : content))
            << "f.txt holds " << landed.size() << " bytes, beginning \"" << landed.substr(0, 3) << "\"";
        EXPECT_EQ(errors, c.refused ? 1 : 0);
        const std::string line = "downloadFile: cannot write f.txt: cannot start again: Input/output error";
        EXPECT_EQ(holds(log, line), c.refused) << "the log line";
    }
}

// After a stop the current directory may be anywhere below the program directory. What comes next
// starts from the program directory or not at all: an Update would mirror the tree where it
// stands, and the step at Exit would judge a script and a manifest that are not the program's.
TEST(RefusedProgramDir, NothingStartsOutsideTheProgramDirectory) {
    enum class Step { PressUpdate, Exit };
    struct Case {
        const char* name;
        Step step;
        std::string line;  // the log line that says why, after "<programDir>: "
    };
    const Case cases[] = {
        {"pressing Update", Step::PressUpdate, "pressUpdate: cannot enter "},
        {"leaving with Exit", Step::Exit, "runPostInstall: not launched: cannot enter "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir remote, parent;
        writeFile(remote / "readme.txt", "hello\n");
        const std::string prog = parent / "prog";
        const std::string below = prog + "/below";
        fs::create_directories(below);
        // Where a walk stopped: a file of the tree named like the script.
        writeFile(below + "/postinstall.bat", "echo from below > ran.txt\n");
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();

        std::vector<std::string> log;
        {
            EngineRun run(prog, server.url());
            // Installs the runs the button starts; this one's files are not what the row looks at.
            run.runOnce();
            fs::remove(prog + "/readme.txt");
            ASSERT_TRUE(platform::changeDir(below));
            const std::string why = programDir + ": No such file or directory";
            platform::failNextChangeDir(programDir);
            if (c.step == Step::PressUpdate) {
                if (std::getenv("SDL_VIDEODRIVER") == nullptr) putenv(const_cast<char*>("SDL_VIDEODRIVER=dummy"));
                ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
                SDL_Event click{};
                click.type = SDL_MOUSEBUTTONUP;
                click.button.x = 135;  // the middle of the Update button
                click.button.y = 91;
                LoopParts parts;
                parts.worker = &run.worker();
                EXPECT_TRUE(dispatchEvent(click, parts));
                // A run that started anyway would have ended by now.
                run.waitForLogLine(c.line + why, 10);
                run.stop();
                SDL_Quit();
            } else {
                EXPECT_EQ(runPostInstall(run.worker()), 0);
            }
            EXPECT_EQ(platform::currentDir() + "/", below + "/") << "the step went somewhere after all";
            log = run.log();
            EXPECT_TRUE(holds(log, c.line + why)) << "no log line says why";
        }
        const std::map<std::string, std::string> untouched = {
            {"below/", ""}, {"below/postinstall.bat", "echo from below > ran.txt\n"}};
        EXPECT_EQ(tree(prog), untouched) << "something was written after the refusal";
        EXPECT_EQ(std::count(log.begin(), log.end(), "downloadThread: curl options set"), 1) << "a second run started";
    }
}

}  // namespace
