// What the program directory keeps of its updates: the newest version a run began to apply
// ("upd-version.txt"), which no older manifest may undercut, and the last error-free update's manifest
// with its signature ("upd-manifest.txt", "upd-manifest.txt.minisig"), which vouches for the
// post-install script. None of them is ever written from the remote tree (isProgramOwnName).
//
// Names are paths from the program directory. Update thread, or the main thread while no worker runs.
#pragma once

#include <cstdint>
#include <string>

struct StoredVersion {
    std::int64_t version = 0;  // 0 when no version was stored yet
    // "" when read; else why the file holds no version, e.g. "upd-version.txt: not a version".
    std::string problem;
};

// The version last applied here.
StoredVersion readStoredVersion();

// Raises the version no older manifest may undercut to `version`, before a byte of that release
// is written, so that whatever becomes of the run an older signed release cannot undo it. Returns
// "" or the reason.
std::string storeVersionFloor(std::int64_t version);

// Stores the manifest of an update that ended without an error, then its version; each file is
// replaced whole or not at all. Returns "" or the reason, e.g. "upd-version.txt: Permission denied".
std::string storeAppliedRelease(std::int64_t version, const std::string& manifestText,
                                const std::string& manifestSignature);
