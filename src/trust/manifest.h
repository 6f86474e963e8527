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
// with every release; "expires" names the last day (UTC) on which the manifest is taken. The parser
// reads a manifest without it (the kept manifest of an earlier release may lack it), but an update
// takes none without it nor one that expires more than MAX_EXPIRY_DAYS ahead. Each further line is a file: its size in bytes, one space, the BLAKE2b-256 of its contents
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

#include "trust/file_hash.h"

// The two files the publisher puts at the top of the remote tree.
inline constexpr const char* MANIFEST_NAME = "upd-manifest.txt";
inline constexpr const char* MANIFEST_SIGNATURE_NAME = "upd-manifest.txt.minisig";

// The program's own files at the top of its directory: never written from the remote tree, so a
// manifest that names one of them is refused. The index knows the contents of the local files
// (local_index.h); the last two hold the manifest of the last update.
inline constexpr const char* STORED_VERSION_NAME = "upd-version.txt";
inline constexpr const char* LOCAL_INDEX_NAME = "upd-index.txt";
inline constexpr const char* PROGRAM_OWN_NAMES[] = {"debug.log", STORED_VERSION_NAME, LOCAL_INDEX_NAME,
                                                    MANIFEST_NAME, MANIFEST_SIGNATURE_NAME};

// How far ahead of today a manifest's last day may lie. A server that keeps serving an old signed
// manifest holds a program at that release until its last day, so none may be signed for longer
// than a year.
inline constexpr std::int64_t MAX_EXPIRY_DAYS = 366;

struct ManifestFile {
    std::uint64_t size = 0;
    FileDigest hash{};
};

struct Manifest {
    std::int64_t version = 0;
    // The last day it is taken, in days since 1970-01-01 (UTC); none: the line is missing.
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
// that name one of PROGRAM_OWN_NAMES (compared without regard to case); a CR anywhere; a last
// line without its LF. A pure function of its input; any thread.
ManifestParse parseManifest(std::string_view text);

// Why `path` cannot stand in a manifest as the path of a file (see parseManifest), or "".
std::string manifestPathFault(std::string_view path);

struct ManifestCheck {
    std::optional<Manifest> manifest;
    // "" when the manifest may be used; else why not, one of verifyMinisign's reasons
    // ("bad signature: ...", "unknown key: ...", ...), "malformed manifest: " and parseManifest's
    // reason, "no expiry: ...", "expired on <date>", "expires on <date>, more than 366 days
    // ahead", or "version <n> is older than version <m> applied here".
    std::string problem;
};

// Whether `text`, with its minisign signature file `signature`, is a manifest signed by the key
// `publicKey` (the base64 line of a minisign public key) that may be used on the day `today`
// (days since 1970-01-01, UTC) by a program that last applied the version `appliedVersion` (0:
// none yet): its last day lies between `today` and MAX_EXPIRY_DAYS after it. The signature is
// checked before a byte of the text is read. Any thread.
ManifestCheck checkManifest(std::string_view text, std::string_view signature, std::string_view publicKey,
                            std::int64_t today, std::int64_t appliedVersion);

// The day `daysSinceEpoch` as "YYYY-MM-DD", and back; nothing when the text is no such day.
std::string dayText(std::int64_t daysSinceEpoch);
std::optional<std::int64_t> parseDay(std::string_view text);

// Today in days since 1970-01-01, UTC, by the system clock.
std::int64_t today();
