// The publisher's signed manifest: what a release holds, one line per file. It lies at the top of
// the remote tree as "upd-manifest.txt", with its minisign signature "upd-manifest.txt.minisig"
// beside it, and reads:
//
//   upd-manifest 1
//   version 7
//   expires 2027-06-30
//   key RWS1ccSfndWQI3DpqdEfTqEELKIj+niZr/xfhI46aWMDn38nz8KKx7T1
//   6 93becc6e9882211c3ec3708c95bcd69baab7bb59c7f4bc84ce637b88a534b783  readme.txt
//   4206649 832fa1f47315c4cfbf5b58e100908b3797cc4f56a36da1fe46fb0cac5f04f989  data/blob.bin
//
// The first line names the format. "version" is a positive whole number that the publisher raises
// with every release; "expires" names the last day (UTC) on which the manifest is taken. The parser
// reads a manifest without it (the kept manifest of an earlier release may lack it), but an update
// takes none without it nor one that expires more than MAX_EXPIRY_DAYS and a day of slack ahead. "key", optional and
// only here, after the expiry if there is one, is the base64 line of a minisign public key: the
// key that signs the manifests from this one on. A program that takes the manifest trusts that key
// from then on and no key before it; so that no program is ever handed to a key nobody holds, the
// manifest must carry that key's signature too, beside the one of the key the program trusts
// (checkManifest). Each further line is a file: its size in bytes, one space, the BLAKE2b-256 of
// its contents in 64 lower-case hexadecimal digits, two spaces, and its path below the top, "/"
// between the directories. All after the size is exactly what `b2sum -l 256` prints, so at the top
// of a tree
//
//   grep '^[0-9]' upd-manifest.txt | cut -d' ' -f2- | b2sum -l 256 --check
//
// checks it against the manifest. Every line ends in LF; nothing else may appear, and anything
// else is refused rather than guessed at.
//
// A manifest whose first line is "upd-manifest 2" may name, directly after a file's line, other
// ways to fetch that file than its raw bytes:
//
//   11400000 <hash of the file>  bin/esbuild
//   zstd 4012345 <hash of the compressed copy>
//   patch 921034 <hash of the patch> <hash of the old content it applies to>
//
// "zstd" (at most one per file): a copy of the file in zstd frames, at compressedCopyPath. "patch"
// (any number, their bases all different): the file as zstd encodes it with the old content as
// its dictionary ("zstd --patch-from=OLD"), at patchPath. Each names its size and BLAKE2b-256, so
// a client checks what it fetched before it decodes a byte, and the file's own line still says
// what the decoded result must be. A format 1 program refuses such a manifest by its first line.
//
// A manifest whose first line is "upd-manifest 3" reads as format 2 and also says, on each file
// line, whether the file is executable: "x" and a space right after the size,
//
//   9 x 5f1d...0b2e  tools/launch.sh
//   6 93be...b783  readme.txt
//
// and every file without it is not. A program applies that on POSIX and passes it over on
// Windows. Formats 1 and 2 say nothing of modes (executable stays nothing), so under them a file
// keeps what it has, unless the release applied before was format 3: the publisher's tool writes
// format 3 whenever a file is executable, so then none is (RunManifest::takeUnrecordedModesAsPlain).
// A program that reads formats 1 and 2 only refuses format 3 by its first line.
//
// A manifest whose first line is "upd-manifest 4" reads as format 3 and also says that every file
// and every variant it names lies below the top as an object named by its own BLAKE2b-256
// (objectPath): "upd-objects/93/93becc...b783". An object's name never changes its bytes, so a
// cache may keep it for ever, and only the manifest and its signature change from one release to
// the next. A program asks for nothing at the files' plain paths then. A program that reads
// formats 1 to 3 only refuses format 4 by its first line.
//
// Two further lines, each optional, may follow the expiry and the key, in this order:
//
//   rollout 10
//   previous 7 <hash of the manifest of version 7> <hash of its signature file>
//
// "rollout" (0 to 100) is the share of the installations, in per cent, that an unattended run
// takes this release to: every installation draws its own number once (update/rollout.h), and 0
// halts the release for everybody, a press of Update included. Without the line the release goes
// to all. "previous" (format 4 only, since it is found by object) names the release before,
// signed as it was published, which an installation outside the rollout may take instead when it
// is older still: its manifest and its signature lie as objects (objectPath) whose hashes the
// line gives, so that nothing unsigned can change who updates to what. A program that does not
// read these lines refuses the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/program_dir.h"
#include "trust/file_hash.h"

// The two files the publisher puts at the top of the remote tree.
inline constexpr const char* MANIFEST_NAME = "upd-manifest.txt";
inline constexpr const char* MANIFEST_SIGNATURE_NAME = "upd-manifest.txt.minisig";
// The entry point of a release published by content (format 4) beside the plain one, which
// programs that read formats 1 to 3 only keep using: each with its own signature. A program
// that reads format 4 asks first for the one it took last (the kept manifest's format says
// which; with none kept, this one), and for the other only when the first is not there.
inline constexpr const char* OBJECTS_MANIFEST_NAME = "upd-manifest-objects.txt";
inline constexpr const char* OBJECTS_MANIFEST_SIGNATURE_NAME = "upd-manifest-objects.txt.minisig";

// What the updates left at the top of the program directory: the version no older release may
// undercut, the index of what the local files hold (local_index.h), the key file that says which
// key signs the manifests once a manifest changed it (key_store.h), the manifest of the last
// update that ended without an error, with its signature (trust/version_store.h), and what its
// server sent along with it, to ask next time only if it changed (update/kept_manifest.h).
inline constexpr const char* STORED_VERSION_NAME = "upd-version.txt";
inline constexpr const char* LOCAL_INDEX_NAME = "upd-index.txt";
inline constexpr const char* KEY_STORE_NAME = "upd-keys.txt";
inline constexpr const char* MANIFEST_VALIDATOR_NAME = "upd-manifest-validator.txt";
// The number this installation drew once to place itself in staged rollouts (update/rollout.h).
inline constexpr const char* ROLLOUT_DRAW_NAME = "upd-rollout.txt";
inline constexpr const char* LAST_UPDATE_FILES[] = {STORED_VERSION_NAME, LOCAL_INDEX_NAME, KEY_STORE_NAME,
                                                    MANIFEST_NAME, MANIFEST_SIGNATURE_NAME, MANIFEST_VALIDATOR_NAME};

// Whether `name`, at the top of the tree, is one of the program's own files: those of the
// running program (RUNNING_PROGRAM_FILES, which the walk passes over), LAST_UPDATE_FILES or
// ROLLOUT_DRAW_NAME.
// None is ever written from the remote tree. Compared without regard to case, as Windows does.
// DELTA_DIR_NAME and OBJECTS_DIR_NAME count among them: they hold the variants and the objects of
// the release's files (see below).
bool isProgramOwnName(std::string_view name);

// How far ahead of today a manifest's last day may be set (upd-manifest --expires). A server that
// keeps serving an old signed manifest holds a program at that release until its last day, so
// none may be signed for longer than a year.
inline constexpr std::int64_t MAX_EXPIRY_DAYS = 366;
// What a program takes beyond that: a program whose clock runs a day behind the publisher's must
// still take the longest manifest the tool writes.
inline constexpr std::int64_t EXPIRY_CLOCK_SLACK_DAYS = 1;

// A way to fetch a file other than its raw bytes: what lies on the server, its size and hash.
struct ManifestVariant {
    std::uint64_t size = 0;
    FileDigest hash{};
};

// A patch also names the content it applies to: decoded with any other, it gives garbage.
struct ManifestPatch {
    std::uint64_t size = 0;
    FileDigest hash{};
    FileDigest base{};
};

struct ManifestFile {
    std::uint64_t size = 0;
    FileDigest hash{};
    std::optional<ManifestVariant> compressed;  // the "zstd" line
    std::vector<ManifestPatch> patches;         // the "patch" lines, in manifest order
    // Whether the file is executable; nothing when the manifest's format records no modes.
    std::optional<bool> executable;
    // The file and its variants lie by their object names (format 4), not at their plain paths.
    bool byObject = false;
};

// The top directory of the release tree that holds the variants. They are found by their file's
// path, never listed, and nothing in it is written into the program directory.
inline constexpr const char* DELTA_DIR_NAME = "upd-delta";
// No patch is made or used when the old or the new file is larger: decoding one holds the whole
// old content as zstd's window, and beyond this the compressed copy costs little more.
inline constexpr std::uint64_t PATCH_SIZE_LIMIT = 64ull << 20;

// The top directory of the release tree that holds the objects of format 4, each below a
// directory named by its first two hexadecimal digits. Like DELTA_DIR_NAME, never written into
// the program directory. The publisher's tool also keeps there, in OBJECT_MANIFESTS_DIR, the
// manifest of each release it wrote, to know which objects the last releases still need.
inline constexpr const char* OBJECTS_DIR_NAME = "upd-objects";
inline constexpr const char* OBJECT_MANIFESTS_DIR = "upd-objects/manifests";

// Where the object whose content has the digest `hash` lies: "upd-objects/<2 hex>/<64 hex>".
std::string objectPath(const FileDigest& hash);

// Where the compressed copy of the file `path` lies: "upd-delta/<path>.zst".
std::string compressedCopyPath(std::string_view path);
// Where the patch of the file `path` from the content `base` lies:
// "upd-delta/<path>.<first 16 hex digits of base>.patch".
std::string patchPath(std::string_view path, const FileDigest& base);

// The release before this one, which an installation outside the rollout may take (see above).
struct PreviousRelease {
    std::int64_t version = 0;
    FileDigest manifestHash{};
    FileDigest signatureHash{};
};

struct Manifest {
    int format = 1;  // the number on the first line: 2 when it may name variants, 3 also modes, 4 objects
    std::int64_t version = 0;
    // The last day it is taken, in days since 1970-01-01 (UTC); none: the line is missing.
    std::optional<std::int64_t> expiresOn;
    // The key that signs the manifests from this one on (its base64 line); "": no "key" line.
    std::string nextKey;
    // The share of installations, in per cent, an unattended run takes this release to; none:
    // every one.
    std::optional<int> rollout;
    std::optional<PreviousRelease> previous;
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
// version, a malformed expiry date (or one that is no day of the calendar), a "key" line that is
// not a minisign public key, a "rollout" beyond 0 to 100, a "previous" line in a format before 4
// or whose version is not below this one's, an expiry, a key, a rollout or a previous release
// out of its place, a file line that is
// not exactly size, space, hash, two spaces, path (in format 3 perhaps "x " after the size's
// space; anywhere else an "x" is no hash); sizes with a sign or leading zeros or beyond
// 63 bits; paths that are empty, absolute, end in "/", hold an empty, "." or ".." component, a
// backslash or a control character, that appear twice, that are both a file and a directory, or
// whose first part is one of the program's own files (isProgramOwnName); a CR anywhere; a last
// line without its LF. Of the variant lines: one in a format 1 manifest or before any file line,
// one not exactly as above, a second "zstd" line for a file, two patches of a file whose bases
// begin with the same 16 hexadecimal digits (they would lie at one path), a patch from the file's
// own content, a variant of size 0. A pure function of its input; any thread.
ManifestParse parseManifest(std::string_view text);

// Why `path` cannot stand in a manifest as the path of a file (see parseManifest), or "".
std::string manifestPathFault(std::string_view path);

// The keys a program takes a manifest from. Kept in the program directory once a manifest has
// changed them (key_store.h).
struct KeyRing {
    // The key that signs the manifests: the publisher key built in, until a manifest names another.
    std::string current;
    // The successor key built in ("" when the build has none), whose secret half is kept offline
    // for the day the current one leaks: it may sign one manifest, which then puts it (or the key
    // that manifest names) in the place of every key before it.
    std::string successor;
    // The successor has signed a manifest here, so it takes no other key's place again.
    bool successorUsed = false;
    bool operator==(const KeyRing&) const = default;
};

struct ManifestCheck {
    std::optional<Manifest> manifest;
    // The keys to trust from now on when the manifest changes them; nothing when it does not.
    std::optional<KeyRing> keysAfter;
    // "" when the manifest may be used; else why not, one of verifyMinisign's reasons
    // ("bad signature: ...", "unknown key: ...", ...), "malformed manifest: " and parseManifest's
    // reason, "no expiry: ...", "expired on <date>", "expires on <date>, more than 367 days
    // ahead", "version <n> is older than version <m> applied here", or "the manifest names key
    // <id> to sign from now on, but ..." and why that key's signature does not hold.
    std::string problem;
};

// Whether `text`, with its minisign signature file `signature`, is a manifest signed by a key
// `keys` trusts (the current key, or the successor while it is unused) that may be used on the day `today`
// (days since 1970-01-01, UTC) by a program that last applied the version `appliedVersion` (0:
// none yet): its last day lies between `today` and MAX_EXPIRY_DAYS after it. The signature is
// checked before a byte of the text is read; a signature by the unused successor is looked for
// first. A manifest that names another key to sign from now on must be signed by that key too.
// `keysAfter` holds the keys it leaves: the named key as the current one, or after the successor's
// manifest the successor (or the key it names), the successor used. `fileName` is the entry point
// the text came as: a signature whose trusted comment names another file is refused, so that one
// entry point's signature cannot pass for the other's. Any thread.
ManifestCheck checkManifest(std::string_view text, std::string_view signature, const KeyRing& keys,
                            std::int64_t today, std::int64_t appliedVersion,
                            std::string_view fileName = MANIFEST_NAME);

// The day `daysSinceEpoch` as "YYYY-MM-DD", and back; nothing when the text is no such day.
std::string dayText(std::int64_t daysSinceEpoch);
std::optional<std::int64_t> parseDay(std::string_view text);

// Today in days since 1970-01-01, UTC, by the system clock.
std::int64_t today();
