// What a publisher does, for tests: write the manifest of a tree with the real upd-manifest tool
// and sign files with the real minisign, using the test-only keys in tests/fixtures/minisign.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The base64 key line of tests/fixtures/minisign/<name>.pub ("test" or "other").
std::string fixtureKey(const std::string& name);

// The minisign signature file of `content` signed as `fileName` with the secret key
// tests/fixtures/minisign/<keyName>.key; `trustedComment` replaces minisign's own when not empty.
// Adds a test failure and returns "" when minisign fails.
std::string minisignSignature(const std::string& content, const std::string& keyName,
                              const std::string& fileName = "upd-manifest.txt",
                              const std::string& trustedComment = "");

// Runs `upd-manifest --version <version> [--expires <expires>] <dir>` from the build; returns its
// exit status, or -1 when it could not be run.
int runManifestTool(const std::string& dir, std::int64_t version, const std::string& expires = "");

// The same, keeping what the tool wrote to standard error, one entry per line.
struct ManifestToolRun {
    int status = -1;
    std::vector<std::string> errorLines;
};
ManifestToolRun runManifestToolTold(const std::string& dir, std::int64_t version);

// Writes <dir>/upd-manifest.txt with the tool and signs it with `keyName` into
// <dir>/upd-manifest.txt.minisig, as a publisher does. Adds a test failure when either fails.
void publishManifest(const std::string& dir, std::int64_t version, const std::string& keyName = "test",
                     const std::string& expires = "");
