// What a publisher does, for tests: write the manifest of a tree with the real upd-manifest tool
// and sign files with the real minisign, using the test-only keys in tests/fixtures/minisign.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/signing.h"

// The minisign signature file of `content` signed as `fileName` with the secret key
// tests/fixtures/minisign/<keyName>.key; `trustedComment` replaces minisign's own when not empty.
// Adds a test failure and returns "" when minisign fails.
std::string minisignSignature(const std::string& content, const std::string& keyName,
                              const std::string& fileName = "upd-manifest.txt",
                              const std::string& trustedComment = "");

// Runs `upd-manifest --version <version> [--expires <expires>] [--new-key <newKeyFile>] <options>...
// <dir>` from the build; returns its exit status, or -1 when it could not be run.
int runManifestTool(const std::string& dir, std::int64_t version, const std::string& expires = "",
                    const std::string& newKeyFile = "", const std::vector<std::string>& options = {});

// Runs `upd-manifest --bundle <bundle> <release>` from the build; its exit status, or -1.
int bundleRelease(const std::string& release, const std::string& bundle);

// The same, keeping what the tool wrote to standard error, one entry per line.
struct ManifestToolRun {
    int status = -1;
    std::vector<std::string> errorLines;
};
ManifestToolRun runManifestToolTold(const std::string& dir, std::int64_t version);

// A release as a publisher makes it: the manifest written by the tool, then signed.
struct ManifestRelease {
    std::int64_t version = 1;
    // The keys of tests/fixtures/minisign that sign it, in this order, their signatures one after
    // another in the signature file.
    std::vector<std::string> signers = {"test"};
    std::string expires;  // --expires; "": the tool's default
    std::string newKey;   // --new-key with tests/fixtures/minisign/<newKey>.pub; "": none
    bool compress = false;              // --compress: compressed copies of the files
    std::vector<std::string> previous;  // each as --previous: patches from these releases too
    // Applied to the tool's text before it is signed: a manifest the tool would not write, as a
    // publisher could still sign by hand.
    std::function<void(std::string& text)> edit = nullptr;
};

// Writes <dir>/upd-manifest.txt with the tool and signs it into <dir>/upd-manifest.txt.minisig.
// Adds a test failure when the tool or minisign fails.
void publishRelease(const std::string& dir, const ManifestRelease& release);

// The same for one signer and the tool's own text.
void publishManifest(const std::string& dir, std::int64_t version, const std::string& keyName = "test",
                     const std::string& expires = "");

// `text`, a manifest, with its expiry line naming `day` ("YYYY-MM-DD"), or without one when `day`
// is empty.
std::string withExpiry(const std::string& text, const std::string& day);
