// When the system refuses one of the calls that hardly ever fail, the engine says so and stops
// short of harm: a file whose temporary cannot be emptied is not written. The refusal comes from
// the platform layer's seam (failNextRestartReplacement); the server is real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/program_dir.h"
#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "support/test_run.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/download.h"
#include "update/update_channel.h"

namespace {

namespace fs = std::filesystem;

// Every file and directory below `root` by relative path ("a/" for a directory), with a file's
// bytes; the top-level debug.log is the run's own record and is left out.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).generic_string();
        if (relative == "debug.log" || relative.rfind(PREVIOUS_RELEASE_DIR, 0) == 0) continue;
        out[entry.is_directory() ? relative + "/" : relative] =
            entry.is_directory() ? "" : readFile(entry.path().string());
    }
    return out;
}

bool holds(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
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
            // A file fetched waits for the run's switch, which puts it in place.
            if (engine.run.errors() == 0) engine.run.releaseSwitch().perform(engine.run.log(), engine.run.index());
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

}  // namespace
