// The publisher's signed manifest: what a release holds, one line per file. It lies at the top of
// the remote tree as "upd-manifest.txt", with its minisign signature "upd-manifest.txt.minisig"
// beside it, and reads:
//
//   upd-manifest 1
//   version 7
//   expires 2027-06-30
//   6 93becc6e9882211c3ec3708c95bcd69baab7bb59c7f4bc84ce637b88a534b783  readme.txt
//   4206649 832fa1f47315c4cfbf5b58e100908b3797cc4f56a36da1fe46fb0cac5f04f989  data/blob.bin
//
// The first line names the format. "version" is a positive whole number that the publisher raises
// with every release; "expires" is optional and names the last day (UTC) on which the manifest is
// taken. Each further line is a file: its size in bytes, one space, the BLAKE2b-256 of its contents
// in 64 lower-case hexadecimal digits, two spaces, and its path below the top, "/" between the
// directories. All after the size is exactly what `b2sum -l 256` prints, so at the top of a tree
//
//   grep '^[0-9]' upd-manifest.txt | cut -d' ' -f2- | b2sum -l 256 --check
//
// checks it against the manifest. Every line ends in LF; nothing else may appear, and anything
// else is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/program_dir.h"
#include "trust/file_hash.h"

// The two files the publisher puts at the top of the remote tree.
inline constexpr const char* MANIFEST_NAME = "upd-manifest.txt";
inline constexpr const char* MANIFEST_SIGNATURE_NAME = "upd-manifest.txt.minisig";

// What the updates left at the top of the program directory: the version no older release may
// undercut, the index of what the local files hold (local_index.h), the manifest of the last
// update that ended without an error, with its signature (trust/version_store.h), and what its
// server sent along with it, to ask next time only if it changed (update/kept_manifest.h).
inline constexpr const char* STORED_VERSION_NAME = "upd-version.txt";
inline constexpr const char* LOCAL_INDEX_NAME = "upd-index.txt";
inline constexpr const char* MANIFEST_VALIDATOR_NAME = "upd-manifest-validator.txt";
inline constexpr const char* LAST_UPDATE_FILES[] = {STORED_VERSION_NAME, LOCAL_INDEX_NAME, MANIFEST_NAME,
                                                    MANIFEST_SIGNATURE_NAME, MANIFEST_VALIDATOR_NAME};

// Whether `name`, at the top of the tree, is one of the program's own files: those of the
// running program (RUNNING_PROGRAM_FILES, which the walk passes over) or LAST_UPDATE_FILES.
// None is ever written from the remote tree. Compared without regard to case, as Windows does.
bool isProgramOwnName(std::string_view name);

struct ManifestFile {
    std::uint64_t size = 0;
    FileDigest hash{};
};

struct Manifest {
    std::int64_t version = 0;
    // The last day it is taken, in days since 1970-01-01 (UTC); none: it does not expire.
    std::optional<std::int64_t> expiresOn;
    // Every file, by its path below the top.
    std::map<std::string, ManifestFile> files;
    // Every directory that holds a file, by its path ("" for the top, else "a/b/"), with the names
    // directly in it: a file's name, or a subdirectory's name and "/".
    std::map<std::string, std::set<std::string>> directories;
};

struct ManifestParse {
    std::optional<Manifest> manifest;
    // "" when parsed; else the first fault, e.g. "line 4: the hash is not 64 hexadecimal digits".
    std::string problem;
};

// Reads a manifest of the form above. Refused: another first line, a missing or malformed
// version, a malformed expiry date (or one that is no day of the calendar), a file line that is
// not exactly size, space, hash, two spaces, path; sizes with a sign or leading zeros or beyond
// 63 bits; paths that are empty, absolute, end in "/", hold an empty, "." or ".." component, a
// backslash or a control character, that appear twice, that are both a file and a directory, or
// whose first part is one of the program's own files (isProgramOwnName); a CR anywhere; a last
// line without its LF. A pure function of its input; any thread.
ManifestParse parseManifest(std::string_view text);

// Why `path` cannot stand in a manifest as the path of a file (see parseManifest), or "".
std::string manifestPathFault(std::string_view path);

struct ManifestCheck {
    std::optional<Manifest> manifest;
    // "" when the manifest may be used; else why not, one of verifyMinisign's reasons
    // ("bad signature", "unknown key", ...), "malformed manifest: " and parseManifest's reason,
    // "expired on <date>", or "version <n> is older than version <m> applied here".
    std::string problem;
};

// Whether `text`, with its minisign signature file `signature`, is a manifest signed by the key
// `publicKey` (the base64 line of a minisign public key) that may be used on the day `today`
// (days since 1970-01-01, UTC) by a program that last applied the version `appliedVersion` (0:
// none yet). The signature is checked before a byte of the text is read. Any thread.
ManifestCheck checkManifest(std::string_view text, std::string_view signature, std::string_view publicKey,
                            std::int64_t today, std::int64_t appliedVersion);

// The day `daysSinceEpoch` as "YYYY-MM-DD", and back; nothing when the text is no such day.
std::string dayText(std::int64_t daysSinceEpoch);
std::optional<std::int64_t> parseDay(std::string_view text);

// Today in days since 1970-01-01, UTC, by the system clock.
std::int64_t today();
