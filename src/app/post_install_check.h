// Decides whether "postinstall.bat", brought in by an update, may run: only when the manifest of
// the last update that ended without an error ("upd-manifest.txt" with its minisign signature,
// kept in the program directory, see update/version_store.h) holds for the publisher's key and
// records the script with exactly its size and hash. The manifest is the one trust path: a detached
// "postinstall.bat.minisig" counts for nothing.
//
// The script is read once; the bytes that were verified are the bytes that run. The caller does
// not launch "postinstall.bat" itself, which anyone able to write to the program directory could
// swap between the check and the launch, but hands the verified bytes to the interpreter:
//
//   PostInstallScript script = loadAuthenticScript(PUBLISHER_KEY);
//   if (script.problem.empty()) platform::launchScriptText(script.content, programDir);
//
// All functions here name their files by paths from the program directory and are meant for the
// main thread while no worker runs.
#pragma once

#include <cstddef>
#include <string>

#include "trust/signature.h"

// Files the check reads larger than these are refused unread: a signature file is a few short
// lines, and a script and a manifest are held whole in memory.
constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = SIGNATURE_FILE_LIMIT;
constexpr std::size_t MAX_SCRIPT_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024 * 1024;

struct PostInstallScript {
    // The script's bytes exactly as verified; empty unless `problem` is empty.
    std::string content;
    // "" when the script is authentic, otherwise why it must not run.
    std::string problem;
};

// Reads "postinstall.bat", "upd-manifest.txt" and "upd-manifest.txt.minisig" from the current
// directory, verifies the manifest with verifyMinisign (signature.h) against `publisherKey`, the
// base64 line of a minisign public key, and compares the script with the manifest's record of it.
// Problems, besides those of verifyMinisign:
//   "no publisher key configured"     `publisherKey` is empty (checked before anything is read)
//   "no script"                       "postinstall.bat" does not exist
//   "no manifest of the last update"  the manifest or its signature does not exist
//   "malformed signature: larger than any signature file"   larger than MAX_SIGNATURE_FILE_BYTES
//   "script is too big"               the script is larger than MAX_SCRIPT_BYTES
//   "manifest is too big"             the manifest is larger than MAX_MANIFEST_BYTES
//   "malformed manifest: <why>"       signed, but no manifest (parseManifest's reason)
//   "postinstall.bat is not in the manifest"
//   "postinstall.bat is not what the manifest signed"   another size or another hash
//   "open(<name>): <reason>", "read(<name>): <reason>"   any other failure to read a file
PostInstallScript loadAuthenticScript(const std::string& publisherKey);

// As loadAuthenticScript, with the key the program trusts now: the one of the key file
// (trust/key_store.h) once a manifest has changed the keys, else `publisherKey`. A key file that
// cannot be read is the problem ("upd-keys.txt: ...").
PostInstallScript loadTrustedScript(const std::string& publisherKey, const std::string& successorKey);

