/*
 * Makes smaller ways to get each file of a release, a compressed copy and patches from older
 * contents, and removes those no longer named. writeReleaseVariants shares the files among
 * threads; for each, variantsOf tries to keep what an earlier manifest named and encodes what else
 * is asked for, all through one shared VariantWriter. A new variant is written under a temporary
 * name and takes its own only when it is small enough. removeStaleVariants belongs after that:
 * given the variants to keep, it deletes the other files below the variants' directory.
 */
#include "release_variants.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "variant_encoding.h"

namespace fs = std::filesystem;

namespace {

// A path as the UTF-8 text hashFile takes: std::filesystem's narrow strings are in a code page on
// Windows.
std::string utf8Of(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Every directory the variants of `files` may need, lower-case as a server on Windows compares
// names: "upd-delta/a/" for a file "a/b".
std::set<std::string> variantDirectories(const std::vector<ReleaseFile>& files) {
    std::set<std::string> directories;
    for (const ReleaseFile& file : files) {
        std::string path = lowerCase(std::string(DELTA_DIR_NAME) + "/" + file.path);
        // Each prefix keeps its slash, so a variant's path is looked up with one added: a file
        // "a.zst/b" puts "upd-delta/a.zst/" in the set, and a variant "upd-delta/A.zst" is then
        // found to clash.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            directories.insert(path.substr(0, slash + 1));
    }
    return directories;
}

// Makes the directories above `target`, below the variants' directory. Anything but a directory
// in their way is a variant of an earlier run, which a directory now needs.
std::string makeParents(const fs::path& top, const std::string& variantPath) {
    fs::path at = top;
    for (std::size_t slash = variantPath.find('/'); slash != std::string::npos;
         slash = variantPath.find('/', slash + 1)) {
        at = top / variantPath.substr(0, slash);
        std::error_code ec;
        // Looks at a link itself, not at what it points to: a link to a directory counts as in the
        // way and is replaced by a real directory.
        fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_directory(status)) continue;
        // A missing directory can leave an error here although `status` already says so; only
        // errors of the next steps count.
        ec.clear();
        if (fs::exists(status)) fs::remove(at, ec);
        if (!ec) fs::create_directory(at, ec);
        if (ec) return "cannot make the directory " + at.string() + ": " + ec.message();
    }
    return "";
}

// Moves the finished variant at `temporary` to `target`; "" or why not.
std::string putInPlace(const fs::path& temporary, const fs::path& target) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (!ec) return "";
    fs::remove(temporary, ec);
    return "cannot rename " + temporary.string() + " to " + target.string();
}

// The content of the old release's copy of a file, when a patch from it can be made: a regular
// file of at most PATCH_SIZE_LIMIT bytes and more than none.
std::optional<FileDigest> patchBase(const fs::path& old, std::string& problem) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(old, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    std::uint64_t size = fs::file_size(old, ec);
    // An empty result with no problem only means that no patch can come from this file; a failed
    // read sets `problem`. The size is checked first, so a file over the limit is not read.
    if (ec || size == 0 || size > PATCH_SIZE_LIMIT) return std::nullopt;
    std::uint64_t read = 0;
    return hashFile(utf8Of(old), read, problem);
}

// Puts new variants in place and checks kept ones. Its fields are set in the constructor and only
// read afterwards, so the encoding threads share one writer without a lock. In both methods an
// empty result with `problem` empty means the variant is left out and the run goes on; with
// `problem` set the run must stop.
class VariantWriter {
public:
    VariantWriter(const fs::path& top, const std::vector<ReleaseFile>& files)
        : top_(top), directories_(variantDirectories(files)) {}

    // Writes the variant at `path` with `encode`, keeping it when it is smaller than `limit`.
    template <typename Encode>
    std::optional<EncodedVariant> write(const std::string& path, std::uint64_t limit, Encode encode,
                                        std::string& problem) {
        if (directories_.count(lowerCase(path) + "/") != 0) {
            std::fprintf(stderr, "upd-manifest: left out, a directory of another variant needs its path: %s\n",
                         path.c_str());
            return std::nullopt;
        }
        problem = makeParents(top_, path);
        if (!problem.empty()) return std::nullopt;
        fs::path target = top_ / path;
        fs::path temporary = target;
        temporary += ".tmp";
        // Encoding goes to a name beside the target, so an older variant stays whole until the new
        // one is finished and renamed over it.
        EncodedVariant variant = encode(temporary);
        problem = variant.problem;
        if (!problem.empty()) return std::nullopt;
        // Equal is not small enough: with a limit of 1000 bytes, 999 is kept and 1000 dropped. A
        // target from an earlier run is left for removeStaleVariants.
        if (variant.size >= limit) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::nullopt;
        }
        problem = putInPlace(temporary, target);
        if (!problem.empty()) return std::nullopt;
        return variant;
    }

    // The kept variant at `path`, when it still lies there as `wanted`; nothing, with a line on
    // standard error, when it does not. `problem` is set only when it cannot be read.
    std::optional<EncodedVariant> keep(const std::string& path, const ManifestVariant& wanted, std::string& problem) {
        if (directories_.count(lowerCase(path) + "/") != 0) {
            std::fprintf(stderr, "upd-manifest: left out, a directory of another variant needs its path: %s\n",
                         path.c_str());
            return std::nullopt;
        }
        const fs::path target = top_ / path;
        std::error_code ec;
        fs::file_status status = fs::symlink_status(target, ec);
        bool lies = fs::is_regular_file(status) && fs::file_size(target, ec) == wanted.size;
        if (lies) {
            std::uint64_t size = 0;
            std::optional<FileDigest> hash = hashFile(utf8Of(target), size, problem);
            if (!problem.empty()) return std::nullopt;
            lies = hash && *hash == wanted.hash;
        }
        if (!lies) {
            std::fprintf(stderr, "upd-manifest: not kept, no longer what the manifest named: %s\n", path.c_str());
            return std::nullopt;
        }
        return EncodedVariant{wanted.size, wanted.hash, ""};
    }

private:
    fs::path top_;
    std::set<std::string> directories_;
};

}  // namespace

bool isVariantName(std::string_view name) {
    if (endsWith(name, ".tmp")) name.remove_suffix(4);
    if (endsWith(name, ".zst")) return name.size() > 4;
    if (!endsWith(name, ".patch")) return false;
    name.remove_suffix(6);
    // With ".patch" gone, at least one character, a dot and 16 lower-case hexadecimal digits must
    // remain, 18 in all: "a.0123456789abcdef.patch" passes.
    if (name.size() < 18 || name[name.size() - 17] != '.') return false;
    for (char c : name.substr(name.size() - 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

struct FileVariants {
    ManifestFile variants;
    int reused = 0;
    std::string problem;
};

const ManifestFile* keptOf(const VariantRequest& request, const std::string& path) {
    auto found = request.kept.find(path);
    return found == request.kept.end() ? nullptr : &found->second;
}

// The order matters: the compressed copy is settled first because its size becomes the limit for
// new patches, then come patches from the given older releases, then kept patches from any other
// base.
FileVariants variantsOf(VariantWriter& writer, const fs::path& top, const ReleaseFile& file,
                        const VariantRequest& request) {
    FileVariants result;
    if (file.size == 0) return result;
    ManifestFile& variants = result.variants;
    const ManifestFile* kept = keptOf(request, file.path);
    const fs::path source = top / file.path;
    // The size a new variant must beat. For a file of 1000 bytes with a compressed copy of 400, a
    // new patch of 399 is used and one of 400 is dropped. Patches do not lower it, as each serves
    // another base.
    std::uint64_t cheapest = file.size;
    std::optional<EncodedVariant> compressed;
    if (kept && kept->compressed) {
        compressed = writer.keep(compressedCopyPath(file.path), *kept->compressed, result.problem);
        if (!result.problem.empty()) return result;
        result.reused += compressed ? 1 : 0;
    }
    if (!compressed && request.compress) {
        compressed = writer.write(compressedCopyPath(file.path), cheapest,
                                  [&](const fs::path& to) { return writeCompressedCopy(source, file.size, file.hash, to); },
                                  result.problem);
        if (!result.problem.empty()) return result;
    }
    if (compressed) {
        variants.compressed = ManifestVariant{compressed->size, compressed->hash};
        cheapest = compressed->size;
    }
    // A kept patch from `base`, when it still lies there.
    auto keepPatch = [&](const FileDigest& base) -> bool {
        // A false result covers both no usable kept patch and a failed read, so callers look at
        // result.problem next.
        if (!kept) return false;
        for (const ManifestPatch& patch : kept->patches) {
            if (patch.base != base) continue;
            std::optional<EncodedVariant> lying =
                writer.keep(patchPath(file.path, base), ManifestVariant{patch.size, patch.hash}, result.problem);
            if (!lying) return false;
            variants.patches.push_back(ManifestPatch{lying->size, lying->hash, base});
            ++result.reused;
            return true;
        }
        return false;
    };
    std::set<std::string> baseNames;
    for (const fs::path& previous : request.previous) {
        // The new file's size is the same for each older release, so one over the limit rules them
        // all out; kept patches are still looked at below.
        if (file.size > PATCH_SIZE_LIMIT) break;
        const fs::path old = previous / file.path;
        std::optional<FileDigest> base = patchBase(old, result.problem);
        if (!result.problem.empty()) return result;
        // The same old content in two releases needs one patch; so do two that would share a
        // name, which no two real contents do.
        if (!base || *base == file.hash || !baseNames.insert(patchPath(file.path, *base)).second) continue;
        if (keepPatch(*base)) continue;
        if (!result.problem.empty()) return result;
        std::optional<EncodedVariant> patch = writer.write(
            patchPath(file.path, *base), cheapest,
            [&](const fs::path& to) { return writePatch(old, source, file.size, file.hash, to); }, result.problem);
        if (!result.problem.empty()) return result;
        if (patch) variants.patches.push_back(ManifestPatch{patch->size, patch->hash, *base});
    }
    if (kept) {
        for (const ManifestPatch& patch : kept->patches) {
            if (!baseNames.insert(patchPath(file.path, patch.base)).second) continue;
            // There is no old file to encode from in this loop, so a patch that cannot be kept is
            // simply left out.
            keepPatch(patch.base);
            if (!result.problem.empty()) return result;
        }
    }
    return result;
}

// Level 19 makes a few MB a second on one core: the files are encoded on several at once.
unsigned encodingThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may give 0 when the count is unknown, which becomes 1; 16 cores become
    // 8 threads.
    return std::clamp(cores, 1u, 8u);
}

}  // namespace

ReleaseVariants writeReleaseVariants(const fs::path& top, const std::vector<ReleaseFile>& files,
                                     const VariantRequest& request) {
    ReleaseVariants result;
    if (!request.compress && request.previous.empty() && request.kept.empty()) return result;
    VariantWriter writer(top, files);
    // One slot for each file, made before the threads start: each index is drawn once from `next`,
    // so no two threads write the same slot and the vector never moves.
    std::vector<FileVariants> found(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // After a failure no thread begins another file, but those under way finish.
        for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            found[i] = variantsOf(writer, top, files[i], request);
            if (!found[i].problem.empty()) failed = true;
        }
    };
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread works too: 3 files with 8 threads allowed
    // start 2 more.
    for (unsigned t = 1; t < std::min<std::size_t>(encodingThreads(), files.size()); ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    // Merging waits for the join and goes in list order, so the totals need no lock and, of
    // several failures, the first in the list is reported.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!found[i].problem.empty()) {
            result.problem = found[i].problem;
            return result;
        }
        ManifestFile& variants = found[i].variants;
        if (!variants.compressed && variants.patches.empty()) continue;
        result.reused += found[i].reused;
        result.compressedCopies += variants.compressed ? 1 : 0;
        result.patches += static_cast<int>(variants.patches.size());
        result.variantBytes += variants.compressed ? variants.compressed->size : 0;
        for (const ManifestPatch& patch : variants.patches) result.variantBytes += patch.size;
        result.files.emplace(files[i].path, std::move(variants));
    }
    return result;
}

// Returns how many files were removed, 0 when there is no variants' directory, or -1 with
// `problem` set. No writer may be at work meanwhile: temporaries are not among the kept names, so
// they go too.
int removeStaleVariants(const fs::path& top, const std::map<std::string, ManifestFile>& variants,
                        std::string& problem) {
    std::set<std::string> kept;
    for (const auto& [path, file] : variants) {
        if (file.compressed) kept.insert(compressedCopyPath(path));
        for (const ManifestPatch& patch : file.patches) kept.insert(patchPath(path, patch.base));
    }
    const fs::path directory = top / DELTA_DIR_NAME;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(directory, ec))) return 0;
    std::vector<fs::path> stale, directories;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::string path = it->path().lexically_relative(top).generic_string();
        // A link to a directory is treated as a file: the walk does not enter it, and it goes
        // unless its name is kept.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            directories.push_back(it->path());
        } else if (kept.count(path) == 0) {
            stale.push_back(it->path());
        }
    }
    if (ec) {
        problem = "cannot read below " + directory.string() + ": " + ec.message();
        return -1;
    }
    for (const fs::path& path : stale) {
        if (!fs::remove(path, ec)) {
            problem = "cannot remove " + path.string() + ": " + ec.message();
            return -1;
        }
    }
    // Deepest first, so that a directory is empty once what it held is gone.
    directories.insert(directories.begin(), directory);
    // The walk lists a directory before what lies in it, and the variants' directory was put in
    // front, so going backwards meets children first. A directory that still holds a variant
    // stays, and a failure here is not reported.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it)
        if (fs::is_empty(*it, ec)) fs::remove(*it, ec);
    return static_cast<int>(stale.size());
}
