// The test-only minisign keys of tests/fixtures/minisign, and signatures made with them in this
// process, for tests that cannot run the minisign tool (those that run under Wine too). The
// signatures are what `minisign -S` writes: algorithm "ED" (over the BLAKE2b-512 of the content)
// and a trusted comment "timestamp:<now>\tfile:<name>\thashed"; the POSIX tests check the verifier
// against the real tool's.
#pragma once

#include <string>

// The base64 key line of tests/fixtures/minisign/<name>.pub ("test", "other" or "successor").
std::string fixtureKey(const std::string& name);

// The signature file of `content` signed as `fileName` with tests/fixtures/minisign/<keyName>.key,
// which must have no password (minisign -G -W). Adds a test failure and returns "" when the key
// cannot be read.
std::string signedInProcess(const std::string& content, const std::string& keyName,
                            const std::string& fileName = "upd-manifest.txt");
