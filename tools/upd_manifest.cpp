// upd-manifest: writes the manifest of a release for the publisher to sign.
//
//   upd-manifest [--version N] [--expires YYYY-MM-DD] [--new-key NEW.pub] [--drop-key]
//                [--compress] [--previous OLD_DIR]... [--drop-variants]
//                [--objects | --objects-only | --no-objects] [--rollout PERCENT] DIR
//   minisign -Sm DIR/upd-manifest.txt [DIR/upd-manifest-objects.txt]
//   upd-manifest --prune-objects K DIR
//   upd-manifest --bundle BUNDLE DIR
//
// A manifest already in DIR is read first, and what it had that still applies is kept: its
// version when --version is not given, its "key" line unless --new-key names another or
// --drop-key is given, and, unless --drop-variants is given, its variants of each file whose size
// and hash are unchanged, used as they lie in DIR/upd-delta/ (each hashed again) rather than made
// again. So `upd-manifest --expires YYYY-MM-DD DIR` re-signs a release for a new expiry and
// changes nothing else; and since the variants are kept byte for byte, the manifest does not
// change with the zstd that would make them. A manifest that cannot be read is refused, with the
// options that write one without it.
//
// The manifest's last day is 90 days from today (UTC) unless --expires names another, which must
// lie between today and 366 days ahead: upd takes no manifest past its last day nor one signed for
// longer than that (and a day, for a program whose clock runs behind). Re-sign before the day comes; the same version again is fine.
//
// --new-key names a minisign public key file (as `minisign -G` writes it): the manifest then hands
// the releases over to that key (its "key" line). A program takes such a manifest only when it is
// signed both by the key the program trusts and by the new key, their signatures one after the
// other in DIR/upd-manifest.txt.minisig:
//
//   minisign -S -s current.key -m DIR/upd-manifest.txt -x current.minisig
//   minisign -S -s new.key -m DIR/upd-manifest.txt -x new.minisig
//   cat current.minisig new.minisig > DIR/upd-manifest.txt.minisig
//
// DIR is a local copy of the remote tree as it will be published. Every regular file below it is
// read once and recorded with its size and BLAKE2b-256 in DIR/upd-manifest.txt (the format is
// described in src/trust/manifest.h), sorted by path; the manifest and its signature themselves
// are left out. Symbolic links are left out too, since upd does not follow them, and each one is
// named on standard error. Anything upd could not mirror, on POSIX or on Windows, is an error, each
// said on a line of its own, and no manifest is written: a name with a backslash or a control
// character, one of upd's own file names at the top, a name Windows cannot hold (a:b, a trailing
// dot or space, CON, aux.txt), two names in one directory that differ only in case, a device or
// a FIFO.
//
// --compress writes beside each file a zstd-compressed copy (level 19) that a client may fetch
// instead, when it is smaller. --previous names a local copy of an earlier release (any number of
// them, newest first): each file that changed since then gets, besides its compressed copy, a
// patch from its old content (zstd's patch-from), when it is smaller still; a client that holds
// that old content fetches only the patch. The variants lie in DIR/upd-delta/ and the manifest
// names them (format 2); whatever else lies there from an earlier run is removed. Only files this
// tool writes may lie there. Without either option only the kept variants are named, and without
// any (--drop-variants) the manifest is format 1.
//
// A file its owner may execute in DIR is recorded as executable ("x" after its size), and upd
// makes it so on POSIX; the manifest is then format 3, which a program that reads formats 1 and
// 2 only refuses. Without such a file the format stays 1 or 2.
//
// --objects also copies every file, compressed copy and patch to DIR/upd-objects/ under the name
// of its own BLAKE2b-256 ("upd-objects/ab/abcdef..."), each hashed again as it is copied, and
// writes a second entry point, DIR/upd-manifest-objects.txt, the manifest as format 4, which tells
// upd to ask for objects only: an object's name never changes its bytes, so any cache may keep it
// for ever, and only the entry points change from one release to the next. Objects already there
// are left as they lie, so a release adds only what changed. The plain tree stays, and so does
// DIR/upd-manifest.txt in the format it has without objects: a program that reads formats 1 to 3
// only (and refuses format 4) keeps updating from the same tree. Sign both; upload upd-objects/
// first and the entry points last. --objects-only writes the objects' entry point alone and
// removes DIR/upd-manifest.txt and its signature, for a host that serves upd-objects/ and the
// entry point only. The format 4 manifest is also kept as DIR/upd-objects/manifests/<version>.txt.
// An objects' entry point already in DIR keeps the objects on (and --objects-only when it is the
// only one) unless --no-objects is given, which removes it and its signature.
//
// Each entry point written gets a modification time later than that of the one it replaces and of
// each --previous release's, and the tool returns only once the clock has passed it: a host whose
// validator is the file's time and size (nginx's ETag and Last-Modified, Apache's) then never
// gives two manifests of the same size the same one, which would let a cache answer "not
// modified" for a release it has never seen.
//
// --prune-objects K removes from DIR/upd-objects/ every object that none of the K newest kept
// manifests (nor DIR/upd-manifest.txt) names, and the kept manifests of older releases; nothing
// else is done. A kept manifest that does not read stops it before anything is removed.
//
// --rollout PERCENT gives the release to that share of the installations in unattended runs (a
// press of Update takes it anyway, unless the share is 0, which halts it for everybody); 100
// gives it to all. A manifest already in DIR keeps its share when no --rollout is given, so that
// widening is `upd-manifest --rollout 50 DIR` and signing again. With --objects, a new release
// published under a rollout also names the release that DIR held so far (its manifest and
// signature, as they lie there, copied as objects), or, when that one was still under a rollout
// itself, the release it named: an installation outside the rollout that is older still takes
// that one. A program older than the rollout lines refuses such a manifest.
// --bundle BUNDLE writes the release signed in DIR into the directory BUNDLE for a USB stick or a
// share that upd reads as a local copy (a line of its bin/host.ini before the URLs): the manifest
// and its signature as they are, and every file the manifest names under its object name in
// BUNDLE/upd-objects/, taken from DIR/upd-objects/ when it lies there and from its path otherwise,
// each hashed again as it is copied; nothing at the plain paths. Sign first; nothing else is done.
// A bundle refreshed for a later release keeps the objects it had, and adds only what changed.
//
// Exit status: 0 when the manifest was written, 1 when it was not, 2 for a wrong command line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "previous_manifest.h"
#include "release_bundle.h"
#include "release_objects.h"
#include "release_variants.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "trust/signature.h"
#include "variant_encoding.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

// Paths as UTF-8 text, the encoding of every name in a manifest and of the platform layer's
// calls: std::filesystem's plain narrow strings are in a code page on Windows.
std::string utf8Of(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

struct Options {
    std::int64_t version = 0;
    std::optional<std::int64_t> expiresOn;
    std::string newKey;  // the base64 line of the key the releases are handed over to
    VariantRequest variants;
    bool dropVariants = false;  // make no use of the variants the manifest in the directory named
    bool dropKey = false;       // leave out the "key" line the manifest in the directory had
    bool objects = false;       // write the objects and a format 4 manifest
    bool objectsOnly = false;   // and no plain entry point
    bool noObjects = false;     // not even when the manifest in the directory was format 4
    int pruneKeep = 0;          // --prune-objects: the releases whose objects stay; 0: no pruning
    std::optional<int> rollout;  // --rollout: the share of installations, in per cent
    std::optional<PreviousRelease> previous;  // the release before, offered outside the rollout
    std::string bundle;         // --bundle: the directory the signed release is written into
    std::string directory;
};

constexpr const char* kUsage =
    "usage: upd-manifest [--version N] [--expires YYYY-MM-DD] [--new-key NEW.pub] [--drop-key] [--compress]\n"
    "                    [--previous OLD_DIR]... [--drop-variants] [--objects | --objects-only | --no-objects]\n"
    "                    [--rollout PERCENT] DIR\n"
    "       upd-manifest --prune-objects K DIR\n"
    "       upd-manifest --bundle BUNDLE DIR\n";

// Short enough that a server serving an old manifest holds a program back for a season at most,
// long enough that a publisher who releases every few weeks never has to think of it.
constexpr std::int64_t kDefaultExpiryDays = 90;

int fail(const std::string& text) {
    std::fprintf(stderr, "upd-manifest: %s\n", text.c_str());
    return 1;
}

// The key line of a minisign public key file: an untrusted comment, then the key. "" or what is
// wrong with the file.
std::string readPublicKeyFile(const std::string& path, std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path;
    std::string comment;
    std::getline(in, comment);
    std::getline(in, key);
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (comment.rfind("untrusted comment: ", 0) != 0 || minisignKeyId(key).empty())
        return path + " is not a minisign public key file";
    return "";
}

// Reads the command line into `options`; "" or what is wrong with it.
std::string readOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if ((word == "--version" || word == "--expires" || word == "--new-key" || word == "--previous" ||
             word == "--prune-objects" || word == "--rollout" || word == "--bundle") &&
            i + 1 >= argc)
            return word + " needs a value";
        if (word == "--version") {
            std::string value = argv[++i];
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value[0] == '0' ||
                value.size() > 18)
                return "the version must be a positive whole number, not \"" + value + "\"";
            options.version = std::stoll(value);
        } else if (word == "--expires") {
            std::string value = argv[++i];
            options.expiresOn = parseDay(value);
            if (!options.expiresOn) return "the expiry must be a day written YYYY-MM-DD, not \"" + value + "\"";
            std::int64_t first = today(), last = today() + MAX_EXPIRY_DAYS;
            if (*options.expiresOn < first || *options.expiresOn > last)
                return "the expiry must lie between " + dayText(first) + " and " + dayText(last) + ", not " + value;
        } else if (word == "--new-key") {
            std::string problem = readPublicKeyFile(argv[++i], options.newKey);
            if (!problem.empty()) return problem;
        } else if (word == "--prune-objects") {
            std::string value = argv[++i];
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value[0] == '0' ||
                value.size() > 6)
                return "--prune-objects needs how many releases to keep, at least 1, not \"" + value + "\"";
            options.pruneKeep = std::stoi(value);
        } else if (word == "--rollout") {
            std::string value = argv[++i];
            if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos ||
                (value.size() > 1 && value[0] == '0') || std::stoi(value) > 100)
                return "--rollout needs a share of the installations from 0 to 100 (per cent), not \"" + value + "\"";
            options.rollout = std::stoi(value);
        } else if (word == "--bundle") {
            options.bundle = argv[++i];
            if (options.bundle.empty()) return "--bundle needs a directory";
        } else if (word == "--objects") {
            options.objects = true;
        } else if (word == "--objects-only") {
            options.objects = true;
            options.objectsOnly = true;
        } else if (word == "--no-objects") {
            options.noObjects = true;
        } else if (word == "--drop-key") {
            options.dropKey = true;
        } else if (word == "--drop-variants") {
            options.dropVariants = true;
        } else if (word == "--compress") {
            options.variants.compress = true;
        } else if (word == "--previous") {
            std::string value = argv[++i];
            std::error_code ec;
            if (!fs::is_directory(value, ec)) return "--previous " + value + ": not a directory";
            options.variants.previous.push_back(value);
        } else if (!word.empty() && word[0] == '-') {
            return "unknown option " + word;
        } else if (options.directory.empty()) {
            options.directory = word;
        } else {
            return "only one directory, please";
        }
    }
    if (options.directory.empty()) return "no directory given";
    if (!options.newKey.empty() && options.dropKey) return "--new-key and --drop-key cannot be given together";
    if (options.objects && options.noObjects)
        return std::string(options.objectsOnly ? "--objects-only" : "--objects") +
               " and --no-objects cannot be given together";
    if (!options.bundle.empty() && options.pruneKeep != 0)
        return "--bundle and --prune-objects cannot be given together";
    std::error_code same;
    if (!options.bundle.empty() && fs::equivalent(options.bundle, options.directory, same))
        return "--bundle names the release itself";
    if (!options.expiresOn) options.expiresOn = today() + kDefaultExpiryDays;
    // A patch is worth its place only against the compressed copy a client would fetch otherwise.
    if (!options.variants.previous.empty()) options.variants.compress = true;
    std::error_code ec;
    for (const fs::path& previous : options.variants.previous)
        if (fs::equivalent(previous, options.directory, ec)) return "--previous names the release itself";
    return "";
}

bool isManifestItself(const std::string& path) {
    return path == MANIFEST_NAME || path == MANIFEST_SIGNATURE_NAME || path == OBJECTS_MANIFEST_NAME ||
           path == OBJECTS_MANIFEST_SIGNATURE_NAME;
}

struct Listing {
    std::vector<std::string> files;  // paths below the top, "/" between directories
    std::string problem;             // why the tree could not be read at all
    int refused = 0;                 // names that cannot be published, each said on its own line
};

// One line on standard error for a name that cannot be published.
void refuse(Listing& listing, const std::string& path, const std::string& why) {
    std::fprintf(stderr, "upd-manifest: %s: cannot be published: %s\n", path.c_str(), why.c_str());
    ++listing.refused;
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Why upd would refuse the file or directory `path` on POSIX or on Windows, or "": a path that
// cannot stand in a manifest, or a name that Windows cannot hold.
std::string nameFault(const std::string& path) {
    std::string fault = manifestPathFault(path);
    if (!fault.empty()) return fault;
    return platform::windowsNameFault(path.substr(path.rfind('/') + 1));
}

// The directory this tool keeps the variants in, at the top, as it makes it.
bool isVariantsDirectory(const std::string& path, fs::file_status status) {
    return path == DELTA_DIR_NAME && fs::is_directory(status);
}

// Every regular file below `top`, sorted; links and the manifest's own files left out. Each name
// that a run would refuse is said on a line of its own, and nothing below a refused directory is
// looked at; so are two names in one directory that Windows takes for one.
Listing listFiles(const fs::path& top) {
    Listing listing;
    struct Found {
        std::string path;
        bool directory = false;
        bool empty = false;
        bool special = false;  // a device, a FIFO or a socket
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end;
    if (ec) return {{}, "cannot read " + top.string() + ": " + ec.message()};
    for (; it != end; it.increment(ec)) {
        if (ec) return {{}, "cannot read below " + top.string() + ": " + ec.message()};
        std::string path = utf8Of(it->path().lexically_relative(top));
        fs::file_status status = it->symlink_status(ec);
        if (ec) return {{}, "cannot examine " + path + ": " + ec.message()};
        if (isVariantsDirectory(path, status)) continue;
        if (path == OBJECTS_DIR_NAME || path.rfind(std::string(OBJECTS_DIR_NAME) + "/", 0) == 0) {
            // The objects are this tool's own, written anew from the files.
            if (fs::is_directory(status) || (fs::is_regular_file(status) && isObjectStoreName(path))) continue;
            refuse(listing, path,
                   "only the objects upd-manifest writes may lie in " + std::string(OBJECTS_DIR_NAME) + "/");
            continue;
        }
        if (path.rfind(std::string(DELTA_DIR_NAME) + "/", 0) == 0) {
            // What this tool wrote there is its own to replace; anything else would be lost.
            if (!fs::is_directory(status) && !(fs::is_regular_file(status) && isVariantName(utf8Of(it->path().filename()))))
                refuse(listing, path, "only the variants upd-manifest writes may lie in " + std::string(DELTA_DIR_NAME) + "/");
            continue;
        }
        if (fs::is_symlink(status)) {
            std::fprintf(stderr, "upd-manifest: left out, a symbolic link: %s\n", path.c_str());
            continue;
        }
        if (fs::is_directory(status)) {
            found.push_back({path, true, fs::is_empty(it->path(), ec)});
            continue;
        }
        if (!fs::is_regular_file(status)) {
            found.push_back({path, false, false, true});
            continue;
        }
        if (isManifestItself(path)) continue;
        found.push_back({path, false, false, false});
    }
    // In path order, so that a directory comes before what it holds and the lines read in order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
    std::vector<std::string> refusedDirectories;
    // The first name seen in each directory for each name as Windows compares them.
    std::map<std::string, std::string> seen;
    for (const Found& entry : found) {
        bool below = std::any_of(refusedDirectories.begin(), refusedDirectories.end(),
                                 [&](const std::string& dir) { return entry.path.rfind(dir, 0) == 0; });
        if (below) continue;
        std::string fault = entry.special ? "neither a file nor a directory" : nameFault(entry.path);
        std::size_t slash = entry.path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash + 1);
        auto [first, isNew] = seen.emplace(parent + lowerCase(entry.path.substr(parent.size())), entry.path);
        if (fault.empty() && !isNew)
            fault = "its name differs only in case from " + first->second + ", which Windows takes for the same";
        if (!fault.empty()) {
            refuse(listing, entry.directory ? entry.path + "/" : entry.path, fault);
            if (entry.directory) refusedDirectories.push_back(entry.path + "/");
        } else if (entry.directory && entry.empty) {
            std::fprintf(stderr, "upd-manifest: an empty directory holds no file to record: %s/\n", entry.path.c_str());
        } else if (!entry.directory) {
            listing.files.push_back(entry.path);
        }
    }
    return listing;
}

// The size and hash of each file; "" in `problem` unless a file could not be read.
std::vector<ReleaseFile> hashFiles(const fs::path& top, const std::vector<std::string>& paths, std::string& problem) {
    std::vector<ReleaseFile> files;
    for (const std::string& path : paths) {
        ReleaseFile file;
        file.path = path;
        std::optional<FileDigest> digest = hashFile(utf8Of(top / pathOf(path)), file.size, problem);
        if (!digest) return {};
        file.hash = *digest;
        // The owner's bit decides, as the publisher's own shell would run the file.
        std::error_code ec;
        fs::perms perms = fs::status(top / pathOf(path), ec).permissions();
        file.executable = !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
        files.push_back(std::move(file));
    }
    return files;
}

// The manifest text of the files and their variants: format 4 when they lie `byObject`; else
// format 3 only when a file is executable, format 2 only when it names a variant, so that a
// release without either reads in every program that reads format 1.
std::string manifestText(const Options& options, const std::vector<ReleaseFile>& files,
                         const std::map<std::string, ManifestFile>& variants, bool byObject) {
    const bool modes = std::any_of(files.begin(), files.end(), [](const ReleaseFile& file) { return file.executable; });
    std::string text = byObject        ? "upd-manifest 4\n"
                       : modes         ? "upd-manifest 3\n"
                       : variants.empty() ? "upd-manifest 1\n"
                                          : "upd-manifest 2\n";
    text += "version " + std::to_string(options.version) + "\n";
    text += "expires " + dayText(*options.expiresOn) + "\n";
    if (!options.newKey.empty()) text += "key " + options.newKey + "\n";
    if (options.rollout && *options.rollout < 100) text += "rollout " + std::to_string(*options.rollout) + "\n";
    // Found by its objects, so only where the files are too.
    if (options.previous && byObject)
        text += "previous " + std::to_string(options.previous->version) + " " +
                digestHex(options.previous->manifestHash) + " " + digestHex(options.previous->signatureHash) + "\n";
    for (const ReleaseFile& file : files) {
        text += std::to_string(file.size) + (file.executable ? " x " : " ") + digestHex(file.hash) + "  " + file.path + "\n";
        auto found = variants.find(file.path);
        if (found == variants.end()) continue;
        const ManifestFile& ways = found->second;
        if (ways.compressed)
            text += "zstd " + std::to_string(ways.compressed->size) + " " + digestHex(ways.compressed->hash) + "\n";
        for (const ManifestPatch& patch : ways.patches)
            text += "patch " + std::to_string(patch.size) + " " + digestHex(patch.hash) + " " + digestHex(patch.base) +
                    "\n";
    }
    return text;
}

// Takes from the manifest already in `top` what the options leave to it: the version, the key
// line and the variants of unchanged files (in `options`). "" or why the tool must stop.
std::string keepFromPrevious(const fs::path& top, const std::vector<ReleaseFile>& files, Options& options) {
    PreviousManifest previous = readPreviousManifest(top);
    const std::string name = (previous.present ? previous.path : top / MANIFEST_NAME).string();
    bool needed = options.version == 0 || !options.dropKey || !options.dropVariants;
    if (!previous.problem.empty() && needed)
        return "cannot read the manifest already there, " + name + ": " + previous.problem +
               "; to write one without what it had, give --version N --drop-key --drop-variants";
    if (options.version == 0) {
        options.version = previous.version;
        std::printf("kept from %s: version %lld\n", name.c_str(), static_cast<long long>(options.version));
    }
    if (options.newKey.empty() && !options.dropKey && !previous.nextKey.empty()) {
        options.newKey = previous.nextKey;
        std::printf("kept from %s: the hand-over to key %s (--drop-key leaves it out)\n", name.c_str(),
                    minisignKeyId(options.newKey).c_str());
    }
    if (!options.rollout && previous.rollout) {
        options.rollout = previous.rollout;
        std::printf("kept from %s: the rollout to %d %% of the installations (--rollout 100 gives it to all)\n",
                    name.c_str(), *options.rollout);
    }
    if (previous.format >= 4 && !options.noObjects && !options.objects) {
        options.objects = true;
        // The plain entry point gone, the publisher had dropped the plain paths.
        options.objectsOnly = previous.objectsEntry && !previous.plainEntry;
        std::printf("kept from %s: the objects%s (--no-objects leaves them out)\n", name.c_str(),
                    options.objectsOnly ? " only" : "");
    }
    if (!options.dropVariants) {
        options.variants.kept = unchangedVariants(previous, files);
        int kept = variantCount(options.variants.kept);
        if (kept != 0)
            std::printf("kept from %s: %d variants of unchanged files (--drop-variants leaves them out)\n", name.c_str(),
                        kept);
        // No longer of use, but the publisher may have meant to patch the new contents.
        int stale = variantCount(previous.files) - kept;
        if (stale != 0)
            std::printf("not kept: %d variants of files changed or gone since (--previous OLD_DIR patches from the "
                        "old contents)\n",
                        stale);
    }
    return "";
}

// Under a rollout, the release an installation outside it may take: the one in `top` now when this
// is a newer release given to all (its manifest and signature copied as objects, so that nothing
// later can change them), or the one the manifest there named already when this signs the same
// release again or when that one is still under a rollout itself. Said on standard output when none can be offered. "" or why the tool must stop.
std::string offerPrevious(const fs::path& top, Options& options) {
    if (!options.rollout || *options.rollout >= 100) return "";
    PreviousManifest previous = readPreviousManifest(top);
    if (!previous.present || !previous.problem.empty()) return "";
    // A release still under a rollout of its own is not the one to hand to everybody outside this
    // one: the release it offered in turn is.
    if (previous.version == options.version || (previous.rollout && *previous.rollout < 100)) {
        options.previous = previous.previous;
        if (options.previous)
            std::printf("kept from %s: the release before, version %lld, for the installations outside the rollout\n",
                        previous.path.string().c_str(), static_cast<long long>(options.previous->version));
        return "";
    }
    // The objects' entry point when the directory has one: the one a program that takes objects read.
    const fs::path signature = fs::path(previous.path).concat(".minisig");
    std::string none;
    std::error_code ec;
    if (previous.version > options.version) none = "it is newer than this one";
    else if (!options.objects || previous.format < 4) none = "it and this one must both be published with --objects";
    else if (!fs::is_regular_file(signature, ec)) none = signature.string() + " is missing";
    if (!none.empty()) {
        std::printf("no release before offered outside the rollout (version %lld in %s): %s\n",
                    static_cast<long long>(previous.version), top.string().c_str(), none.c_str());
        return "";
    }
    PreviousRelease offered;
    offered.version = previous.version;
    std::string problem = placeFileObject(top, previous.path, offered.manifestHash);
    if (problem.empty()) problem = placeFileObject(top, signature, offered.signatureHash);
    if (!problem.empty()) return problem;
    options.previous = offered;
    std::printf("offered outside the rollout: version %lld, its manifest and signature kept as objects\n",
                static_cast<long long>(offered.version));
    return "";
}

// The objects of the release and its kept manifest; "" or why the tool must stop.
std::string writeObjects(const fs::path& top, const std::vector<ReleaseFile>& files,
                         const std::map<std::string, ManifestFile>& variants, std::int64_t version,
                         const std::string& text) {
    ObjectsWritten objects = writeReleaseObjects(top, files, variants);
    if (!objects.problem.empty()) return objects.problem;
    std::string problem = keepReleaseManifest(top, version, text);
    if (!problem.empty()) return problem;
    std::printf("objects in %s/: %d written (%llu bytes), %d there already; the manifest kept as %s/%lld.txt\n",
                (top / OBJECTS_DIR_NAME).string().c_str(), objects.written,
                static_cast<unsigned long long>(objects.bytes), objects.present,
                (top / OBJECT_MANIFESTS_DIR).string().c_str(), static_cast<long long>(version));
    return "";
}

int bundleOnly(const fs::path& top, const std::string& bundle) {
    BundleWritten written = writeBundle(top, pathOf(bundle));
    if (!written.problem.empty()) return fail(written.problem + "; the bundle is not complete");
    std::printf("bundle %s: version %lld, %d files: %d objects written (%llu bytes), %d there already; the manifest "
                "and its signature beside them\n",
                bundle.c_str(), static_cast<long long>(written.version), written.files, written.written,
                static_cast<unsigned long long>(written.bytes), written.present);
    return 0;
}

// The latest modification time of an entry point in any of `dirs`; nothing when none is there.
std::optional<fs::file_time_type> latestEntryTime(const std::vector<fs::path>& dirs) {
    std::optional<fs::file_time_type> latest;
    for (const fs::path& dir : dirs)
        for (const char* name : {MANIFEST_NAME, OBJECTS_MANIFEST_NAME}) {
            std::error_code ec;
            fs::file_time_type time = fs::last_write_time(dir / name, ec);
            if (!ec && (!latest || time > *latest)) latest = time;
        }
    return latest;
}

fs::file_time_type wholeSeconds(fs::file_time_type time) {
    return std::chrono::floor<std::chrono::seconds>(time);
}

// Gives every entry point in `written` one modification time, in whole seconds: now, or a second
// after `before` (the latest of the entry points replaced and of the earlier releases) when that
// is not earlier; then waits until the clock has passed it, so that no later run of the tool can
// write another manifest within the same second. "" or why a time could not be set.
std::string stampEntryPoints(const std::vector<fs::path>& written, std::optional<fs::file_time_type> before) {
    fs::file_time_type stamp = wholeSeconds(fs::file_time_type::clock::now());
    if (before && wholeSeconds(*before) >= stamp) stamp = wholeSeconds(*before) + std::chrono::seconds(1);
    for (const fs::path& target : written) {
        std::error_code ec;
        fs::last_write_time(target, stamp, ec);
        if (ec) return "cannot set the time of " + target.string() + ": " + ec.message();
    }
    // Bounded: an earlier release stamped far ahead (a clock put back since) is not waited for.
    for (int wait = 0; wait < 60 && wholeSeconds(fs::file_time_type::clock::now()) <= stamp; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return "";
}

// Removes the entry point `name` and its signature `signatureName` from `top` when they are there,
// saying so; "" or why one could not be removed.
std::string removeEntryPoint(const fs::path& top, const char* name, const char* signatureName) {
    for (const char* file : {name, signatureName}) {
        std::error_code ec;
        bool was = fs::remove(top / file, ec);
        if (ec) return "cannot remove " + (top / file).string() + ": " + ec.message();
        if (was) std::printf("removed %s: no longer an entry point of this release\n", (top / file).string().c_str());
    }
    return "";
}

int pruneOnly(const fs::path& top, int keep) {
    ObjectsPruned pruned = pruneObjects(top, keep);
    if (!pruned.problem.empty()) return fail(pruned.problem + "; nothing more removed");
    std::string versions;
    for (std::int64_t version : pruned.kept) versions += (versions.empty() ? "" : ", ") + std::to_string(version);
    std::printf("pruned %s/: %d objects removed (%llu bytes), %d kept manifests removed; the objects of %s kept\n",
                (top / OBJECTS_DIR_NAME).string().c_str(), pruned.removed,
                static_cast<unsigned long long>(pruned.bytes), pruned.manifestsRemoved,
                versions.empty() ? "no kept release" : ("versions " + versions).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string wrong = readOptions(argc, argv, options);
    if (!wrong.empty()) {
        std::fprintf(stderr, "upd-manifest: %s\n%s", wrong.c_str(), kUsage);
        return 2;
    }
    fs::path top = options.directory;
    std::error_code ec;
    if (!fs::is_directory(top, ec)) return fail(options.directory + " is not a directory");
    if (options.pruneKeep != 0) return pruneOnly(top, options.pruneKeep);
    if (!options.bundle.empty()) return bundleOnly(top, options.bundle);
    if (options.version == 0 && !fs::exists(fs::symlink_status(top / MANIFEST_NAME, ec)) &&
        !fs::exists(fs::symlink_status(top / OBJECTS_MANIFEST_NAME, ec))) {
        std::fprintf(stderr, "upd-manifest: --version is required: there is no manifest in %s to keep it from\n%s",
                     options.directory.c_str(), kUsage);
        return 2;
    }

    Listing listing = listFiles(top);
    if (!listing.problem.empty()) return fail(listing.problem);
    if (listing.refused != 0)
        return fail("no manifest written: " + std::to_string(listing.refused) +
                    (listing.refused == 1 ? " name cannot" : " names cannot") + " be published");
    std::string problem;
    std::vector<ReleaseFile> files = hashFiles(top, listing.files, problem);
    if (!problem.empty()) return fail(problem);
    problem = keepFromPrevious(top, files, options);
    if (!problem.empty()) return fail(problem);
    problem = offerPrevious(top, options);
    if (!problem.empty()) return fail(problem);
    ReleaseVariants variants = writeReleaseVariants(top, files, options.variants);
    if (!variants.problem.empty()) return fail(variants.problem);
    const std::string plainText = manifestText(options, files, variants.files, false);
    const std::string objectsText = options.objects ? manifestText(options, files, variants.files, true) : "";
    // What upd will read must be what was written here.
    for (const std::string* text : {&plainText, &objectsText}) {
        if (text->empty()) continue;
        ManifestParse parsed = parseManifest(*text);
        if (!parsed.manifest) return fail("the manifest would not read back: " + parsed.problem);
    }

    std::vector<fs::path> timeFrom{top};
    timeFrom.insert(timeFrom.end(), options.variants.previous.begin(), options.variants.previous.end());
    const std::optional<fs::file_time_type> before = latestEntryTime(timeFrom);
    // The objects first: a server must hold everything the manifest names before it names it.
    std::vector<fs::path> written;
    if (options.objects) {
        problem = writeObjects(top, files, variants.files, options.version, objectsText);
        if (!problem.empty()) return fail(problem);
        written.push_back(top / OBJECTS_MANIFEST_NAME);
        problem = writeWholeFile(written.back(), objectsText);
        if (!problem.empty()) return fail(problem);
    }
    if (!options.objectsOnly) {
        written.push_back(top / MANIFEST_NAME);
        problem = writeWholeFile(written.back(), plainText);
        if (!problem.empty()) return fail(problem);
    }
    // An entry point left from before would name another release than the one just written.
    if (options.objectsOnly) problem = removeEntryPoint(top, MANIFEST_NAME, MANIFEST_SIGNATURE_NAME);
    if (!options.objects) problem = removeEntryPoint(top, OBJECTS_MANIFEST_NAME, OBJECTS_MANIFEST_SIGNATURE_NAME);
    if (!problem.empty()) return fail(problem);
    problem = stampEntryPoints(written, before);
    if (!problem.empty()) return fail(problem);
    // Only once the manifest names the new variants: until then the old one may still be served.
    int removed = removeStaleVariants(top, variants.files, problem);
    if (removed < 0) return fail(problem);
    for (const fs::path& target : written)
        std::printf("wrote %s: version %lld, %zu files, expires %s\n", target.string().c_str(),
                    static_cast<long long>(options.version), listing.files.size(), dayText(*options.expiresOn).c_str());
    if (options.variants.compress || !options.variants.kept.empty()) {
        std::string kept = variants.reused == 0 ? "" : ", " + std::to_string(variants.reused) + " of them kept as they lay";
        std::printf("variants in %s/: %d compressed copies, %d patches, %llu bytes, made with %s%s; %d stale files "
                    "removed\n",
                    (top / DELTA_DIR_NAME).string().c_str(), variants.compressedCopies, variants.patches,
                    static_cast<unsigned long long>(variants.variantBytes), variantEncoder().c_str(), kept.c_str(),
                    removed);
    }
    std::string targets;
    for (const fs::path& target : written) targets += " " + target.string();
    if (options.newKey.empty()) {
        std::printf("sign it: minisign -Sm%s\n", targets.c_str());
    } else {
        std::printf("it hands the releases over to key %s; sign each of%s with the current key and with the new one,\n"
                    "both signatures in its .minisig (see upd-manifest's opening comment)\n",
                    minisignKeyId(options.newKey).c_str(), targets.c_str());
    }
    return 0;
}
