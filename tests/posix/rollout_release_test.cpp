// Staged rollouts end to end: releases published with the real upd-manifest --rollout and signed
// with minisign, served by the real nginx over HTTPS, taken (or not) by many installations, each
// with the number it drew itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/manifest.h"
#include "trust/version_store.h"
#include "update/rollout.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

Files release(int version) {
    return {{"readme.txt", "release " + std::to_string(version) + "\n"},
            {"data/blob.bin", pattern(4000 + static_cast<std::size_t>(version), static_cast<unsigned>(version))},
            {"same.txt", "the same in every release\n"}};
}

// Publishes `release(version)` in `remote` by objects with `options` added, signed.
void publish(const fs::path& remote, int version, const std::vector<std::string>& options) {
    for (const auto& [path, content] : release(version - 1)) fs::remove(remote / path);
    for (const auto& [path, content] : release(version)) {
        fs::create_directories((remote / path).parent_path());
        writeFile(remote / path, content);
    }
    std::vector<std::string> all = {"--objects"};
    all.insert(all.end(), options.begin(), options.end());
    ASSERT_EQ(runManifestTool(remote, version, "", "", all), 0);
    // Both entry points, each signed under its own name.
    writeFile(remote / MANIFEST_SIGNATURE_NAME, minisignSignature(readFile(remote / MANIFEST_NAME), "test"));
    writeFile(remote / OBJECTS_MANIFEST_SIGNATURE_NAME,
              minisignSignature(readFile(remote / OBJECTS_MANIFEST_NAME), "test", OBJECTS_MANIFEST_NAME));
}

Files programFiles(const fs::path& prog) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(prog)) {
        std::string relative = fs::relative(entry.path(), prog).string();
        if (entry.is_regular_file() && relative.rfind("debug.log", 0) != 0 && relative.rfind("upd-", 0) != 0)
            files[relative] = readFile(entry.path());
    }
    return files;
}

struct Outcome {
    std::vector<std::string> log;
    int errors = 0;
};

Outcome runIn(const fs::path& prog, const HttpServer& server, bool attended) {
    EngineRun run(prog, server.url());
    run.config.publisherKey = fixtureKey("test");
    run.config.source.caFile = testCaFile();
    run.config.attended = attended;
    run.runOnce();
    return {run.log(), run.errors()};
}

bool logHas(const Outcome& outcome, const std::string& part) {
    for (const std::string& line : outcome.log)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

std::string shown(const Outcome& outcome) {
    std::string text;
    for (const std::string& line : outcome.log) text += line + "\n";
    return text;
}

struct Scene {
    TempDir remote, installs;
    std::unique_ptr<HttpServer> server;
    fs::path first;  // an installation at release 1

    Scene() {
        server = std::make_unique<HttpServer>(HttpServerKind::Nginx, remote.path());
        first = installs / "first";
        fs::create_directories(first);
    }
    // `count` copies of the installation at release 1, none with a number drawn yet.
    std::vector<fs::path> copies(int count) {
        std::vector<fs::path> dirs;
        for (int i = 0; i < count; ++i) {
            fs::path dir = installs / ("install-" + std::to_string(i));
            fs::copy(first, dir, fs::copy_options::recursive);
            dirs.push_back(dir);
        }
        return dirs;
    }
};

TEST(RolloutRelease, ReachesItsShareOfInstallationsAndNoneWhenHalted) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    Scene s;
    ASSERT_TRUE(s.server->ok()) << s.server->errorText();
    publish(s.remote.path(), 1, {});
    ASSERT_EQ(runIn(s.first, *s.server, false).errors, 0);
    ASSERT_EQ(programFiles(s.first), release(1));
    const std::vector<fs::path> installs = s.copies(400);

    publish(s.remote.path(), 2, {"--rollout", "10"});
    int took = 0;
    for (const fs::path& dir : installs) {
        Outcome outcome = runIn(dir, *s.server, false);
        ASSERT_EQ(outcome.errors, 0) << shown(outcome);
        const Files now = programFiles(dir);
        // Exactly one release, and the version applied says which.
        ASSERT_TRUE(now == release(1) || now == release(2)) << dir;
        const bool updated = now == release(2);
        EXPECT_EQ(readFile(dir / STORED_VERSION_NAME).substr(0, 2), updated ? "2\n" : "1\n");
        if (!updated) {
            EXPECT_TRUE(logHas(outcome, "is rolled out to 10 % of the installations")) << shown(outcome);
        }
        took += updated ? 1 : 0;
        // Each decides by its own number and nothing else.
        const std::string drawn = readFile(dir / ROLLOUT_DRAW_NAME);
        EXPECT_EQ(updated, std::stoi(drawn) < ROLLOUT_DRAW_RANGE / 10) << dir << " drew " << drawn;
        // The number is kept: a second run decides the same.
        if (dir == installs.front()) {
            ASSERT_EQ(runIn(dir, *s.server, false).errors, 0);
            EXPECT_EQ(programFiles(dir) == release(2), updated);
        }
    }
    // Binomial(400, 0.1) lies between 25 and 55 in 99 runs of 100 only; this band in all but one of
    // about a billion (the share itself is held to a tighter band by Rollout.DrawsEvenly).
    EXPECT_GE(took, 10);
    EXPECT_LE(took, 80);

    // Halted: nobody takes release 3, a press of Update neither.
    publish(s.remote.path(), 3, {"--rollout", "0"});
    for (std::size_t i = 0; i < 40; ++i) {
        const fs::path& dir = installs[i];
        const Files before = programFiles(dir);
        Outcome outcome = runIn(dir, *s.server, i % 4 == 0);
        ASSERT_EQ(outcome.errors, 0) << shown(outcome);
        EXPECT_EQ(programFiles(dir), before);
        EXPECT_TRUE(logHas(outcome, "is halted (rolled out to 0 %)")) << shown(outcome);
    }
}

TEST(RolloutRelease, PressOfUpdateTamperingAndTheReleaseBefore) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    Scene s;
    ASSERT_TRUE(s.server->ok()) << s.server->errorText();
    publish(s.remote.path(), 1, {});
    ASSERT_EQ(runIn(s.first, *s.server, false).errors, 0);
    std::vector<fs::path> installs = s.copies(3);
    // Every one of them outside any rollout short of 100 %.
    for (const fs::path& dir : installs)
        writeFile(dir / ROLLOUT_DRAW_NAME, std::to_string(ROLLOUT_DRAW_RANGE - 1) + "\n");

    publish(s.remote.path(), 2, {});
    publish(s.remote.path(), 3, {"--rollout", "10"});
    ASSERT_NE(readFile(s.remote / OBJECTS_MANIFEST_NAME).find("\nprevious 2 "), std::string::npos);
    // The plain entry point carries the share too, but cannot name a release found by objects.
    ASSERT_NE(readFile(s.remote / MANIFEST_NAME).find("\nrollout 10\n"), std::string::npos);
    ASSERT_EQ(readFile(s.remote / MANIFEST_NAME).find("\nprevious "), std::string::npos);

    // Outside, and older than the release before: that one, exactly.
    Outcome outside = runIn(installs[0], *s.server, false);
    ASSERT_EQ(outside.errors, 0) << shown(outside);
    EXPECT_EQ(programFiles(installs[0]), release(2));
    EXPECT_TRUE(logHas(outside, "taking the release before it, 2")) << shown(outside);
    // And it stays there, asking the server again without a condition.
    Outcome again = runIn(installs[0], *s.server, false);
    ASSERT_EQ(again.errors, 0) << shown(again);
    EXPECT_EQ(programFiles(installs[0]), release(2));
    EXPECT_TRUE(logHas(again, "staying at 2")) << shown(again);

    // A press of Update takes the release itself.
    Outcome pressed = runIn(installs[1], *s.server, true);
    ASSERT_EQ(pressed.errors, 0) << shown(pressed);
    EXPECT_EQ(programFiles(installs[1]), release(3));

    // A rollout line changed after signing breaks the signature: nothing taken.
    for (const char* entry : {MANIFEST_NAME, OBJECTS_MANIFEST_NAME}) {
        std::string text = readFile(s.remote / entry);
        text.replace(text.find("rollout 10"), 10, "rollout 99");
        writeFile(s.remote / entry, text);
    }
    Outcome tampered = runIn(installs[2], *s.server, false);
    EXPECT_GT(tampered.errors, 0);
    EXPECT_TRUE(logHas(tampered, "manifest refused: ")) << shown(tampered);
    EXPECT_EQ(programFiles(installs[2]), release(1));
}

}  // namespace
