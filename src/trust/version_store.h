// What the program directory keeps of its updates: the newest version a run began to apply
// ("upd-version.txt"), which no older manifest may undercut, and the last error-free update's manifest
// with its signature ("upd-manifest.txt", "upd-manifest.txt.minisig"), which vouches for the
// post-install script. None of them is ever written from the remote tree (isProgramOwnName).
// upd-version.txt reads
//
//   8
//   key 2390D59D9FC471B5
//
// the "key" line there once manifests here must be signed by a key of upd-keys.txt (key_store.h)
// rather than the one built in: the id of that key, so that a deleted key file is found out
// instead of bringing back the key built in. A file of the version alone is read as ever.
//
// Names are paths from the program directory. Update thread, or the main thread while no worker runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trust/manifest.h"

struct StoredVersion {
    // The larger of upd-version.txt's and the kept manifest's: a plain delete of either leaves
    // the floor where the last error-free update put it at least. 0 when none was stored yet.
    std::int64_t version = 0;
    // The id of the key upd-keys.txt must hold ("key" line); "" when none is named.
    std::string keyId;
    // "" when read; else why the file holds no version, e.g. "upd-version.txt: not a version".
    std::string problem;
};

// The version last applied here.
StoredVersion readStoredVersion();

// The manifest kept here of the last update that ended without an error, as it reads
// (parseManifest; its signature was checked when it was taken); nothing when there is none or it
// cannot be read or parsed.
std::optional<Manifest> readAppliedRelease();

// Raises the version no older manifest may undercut to `version`, before a byte of that release
// is written, so that whatever becomes of the run an older signed release cannot undo it; `keyId`
// is the key id upd-keys.txt must hold from now on, or "". Returns "" or the reason.
std::string storeVersionFloor(std::int64_t version, const std::string& keyId);

// Stores the manifest of an update that ended without an error, then its version (with the key id
// upd-version.txt names already); each file is replaced whole or not at all. Returns "" or the
// reason, e.g. "upd-version.txt: Permission denied".
std::string storeAppliedRelease(std::int64_t version, const std::string& manifestText,
                                const std::string& manifestSignature);
