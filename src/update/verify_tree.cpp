#include "update/verify_tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <sodium.h>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "trust/blake2b.h"
#include "trust/file_hash.h"
#include "trust/key_store.h"
#include "trust/manifest.h"
#include "trust/signature.h"
#include "update/archive_check.h"
#include "update/download.h"
#include "update/extract.h"

namespace {

// A manifest is held whole in memory.
constexpr std::size_t kManifestLimit = 64 * 1024 * 1024;
// Each hashing thread reads in blocks this large, straight into its buffer: fewer calls, and the
// system's read-ahead keeps the disk busy while the block before is hashed.
constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr unsigned kMostThreads = 8;
// The directories the look for extra files enters at most.
constexpr int kMostDirectories = 100000;
// How often the bar hears of the bytes read.
constexpr auto kProgressEvery = std::chrono::milliseconds(50);

// The whole of `name`, at most `limit` bytes; nothing when it is missing, larger or unreadable,
// `problem` then saying which.
std::optional<std::string> readBounded(const char* name, std::size_t limit, std::string& problem) {
    std::FILE* file = platform::openFile(name, "rb");
    if (file == nullptr) {
        problem = errno == ENOENT ? "missing" : std::string("open(") + name + "): " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char block[64 * 1024];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0 && text.size() <= limit) text.append(block, got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) problem = std::string("read(") + name + "): " + std::strerror(errno);
    if (!failed && text.size() > limit) problem = std::string(name) + " is larger than any of this program's";
    if (!problem.empty()) return std::nullopt;
    return text;
}

// The release the tree is at, its signature checked again: a kept manifest that anyone could
// edit would otherwise make any tree pass. "" or why it cannot be had.
std::string readKeptRelease(const std::string& publisherKey, const std::string& successorKey, Manifest& release) {
    StoredKeys keys = loadKeyRing(publisherKey, successorKey);
    if (!keys.problem.empty()) return "the keys trusted here cannot be read: " + keys.problem;
    std::string problem;
    std::optional<std::string> text = readBounded(MANIFEST_NAME, kManifestLimit, problem);
    std::optional<std::string> signature;
    if (text) signature = readBounded(MANIFEST_SIGNATURE_NAME, SIGNATURE_FILE_LIMIT, problem);
    if (problem == "missing")
        return std::string("no manifest of the last update here (") + MANIFEST_NAME + " and " + MANIFEST_SIGNATURE_NAME +
               "): no update has ended without an error in this directory yet";
    if (!text || !signature) return problem;
    std::vector<std::string> trusted{keys.keys.current};
    if (!keys.keys.successor.empty()) trusted.push_back(keys.keys.successor);
    // The kept manifest came by either entry point, and its signature names the one it came by.
    MinisignCheck check = verifyMinisignByAny(*text, *signature, trusted, MANIFEST_NAME);
    if (!check.problem.empty() && verifyMinisignByAny(*text, *signature, trusted, OBJECTS_MANIFEST_NAME).problem.empty())
        check.problem.clear();
    if (!check.problem.empty()) return check.problem;
    ManifestParse parsed = parseManifest(*text);
    if (!parsed.manifest) return "malformed manifest: " + parsed.problem;
    release = std::move(*parsed.manifest);
    return "";
}

// One file of the release as the hashing threads hand it back.
struct FileCheck {
    const std::string* path = nullptr;
    const ManifestFile* signedCopy = nullptr;
    std::optional<VerifyFinding> finding;
};

// Hashes one file into its check; `read` counts the bytes as they are read, for the bar.
void checkFile(FileCheck& check, std::vector<unsigned char>& block, std::atomic<std::int64_t>& read,
               const StopFlag& stop) {
    const std::string& path = *check.path;
    const auto size = static_cast<std::int64_t>(check.signedCopy->size);
    auto changed = [&](std::string why) { check.finding = VerifyFinding{VerifyFinding::Kind::Changed, path, why}; };
    std::optional<std::int64_t> local = platform::fileSize(path);
    if (!local) {
        if (platform::isLink(path)) {
            // An update puts the file in the link's place, whatever the link leads to.
            changed("a link stands where the release has a file");
        } else if (platform::isDirectory(path)) {
            changed("a directory stands where the release has a file");
        } else {
            check.finding = VerifyFinding{VerifyFinding::Kind::Missing, path, ""};
        }
        read += size;
        return;
    }
    // Another size is another file: no need to read it.
    if (*local != size) {
        changed(std::to_string(*local) + " bytes, the release's " + std::to_string(size));
        read += size;
        return;
    }
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) {
        changed("cannot be read: open(" + path + "): " + std::strerror(errno));
        read += size;
        return;
    }
    // The stream's own buffer would only copy each block once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    Blake2b256 state;
    std::int64_t total = 0;
    std::size_t got = 0;
    while (!stop.requested() && (got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        state.add(block.data(), got);
        total += static_cast<std::int64_t>(got);
        read += static_cast<std::int64_t>(got);
    }
    bool failed = std::ferror(file) != 0;
    int readErrno = errno;
    std::fclose(file);
    // What the bar was told beyond the file, or short of it, so that it ends at the release's bytes.
    read += size - total;
    if (stop.requested()) return;
    if (failed) {
        changed("cannot be read: read(" + path + "): " + std::strerror(readErrno));
        return;
    }
    FileDigest digest = state.finish();
    if (total != size) {
        changed(std::to_string(total) + " bytes read, the release's " + std::to_string(size));
    } else if (digest != check.signedCopy->hash) {
        changed("not the content the release signed");
    }
}

unsigned threadCount(int asked, std::size_t files) {
    unsigned count = asked > 0 ? static_cast<unsigned>(asked) : std::min(std::thread::hardware_concurrency(), kMostThreads);
    return std::max(1u, std::min<unsigned>(count, static_cast<unsigned>(std::max<std::size_t>(files, 1))));
}

// Hashes every file of `release` on `threads` threads, telling `channel` of the bytes as they
// are read, and adds to `verdict` what differs, in the manifest's order.
void hashRelease(const Manifest& release, int threads, UpdateChannel& channel, const StopFlag& stop,
                 TreeVerdict& verdict) {
    std::vector<FileCheck> checks;
    checks.reserve(release.files.size());
    for (const auto& [path, file] : release.files) checks.push_back({&path, &file, std::nullopt});
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> read{0};
    std::atomic<unsigned> running{threadCount(threads, checks.size())};
    std::mutex mutex;
    std::condition_variable ended;
    // The largest first, so that no thread is left alone with a large file at the end.
    std::vector<std::size_t> order(checks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return checks[a].signedCopy->size > checks[b].signedCopy->size;
    });
    std::vector<std::thread> pool;
    for (unsigned i = running.load(); i > 0; --i) {
        pool.emplace_back([&] {
            std::vector<unsigned char> block(kReadBlock);
            for (std::size_t at = next++; at < order.size() && !stop.requested(); at = next++)
                checkFile(checks[order[at]], block, read, stop);
            std::lock_guard lock(mutex);
            --running;
            ended.notify_all();
        });
    }
    std::int64_t told = 0;
    auto tell = [&] {
        std::int64_t now = read.load();
        if (now > told) channel.notice(PROGRESS_BYTES, now - told);
        told = now;
    };
    {
        std::unique_lock lock(mutex);
        while (running.load() != 0) {
            ended.wait_for(lock, kProgressEvery);
            lock.unlock();
            tell();
            lock.lock();
        }
    }
    for (std::thread& thread : pool) thread.join();
    tell();
    for (FileCheck& check : checks)
        if (check.finding) verdict.findings.push_back(std::move(*check.finding));
}

// Whether `name` ends in `suffix`, letters compared without regard to case.
bool endsWithIgnoringCase(const std::string& name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}

// Whether `name` at the top of the program directory, not a file of the release, is the program's
// own: what it runs from (on Windows with its DLLs beside it), what it keeps (isProgramOwnName),
// the log of the start before.
bool isOwnAtTop(const std::string& name, const std::string& executableName) {
    return isProgramOwnName(name) || platform::sameName(name, "bin") ||
           platform::sameName(name, std::string(LOG_FILE_NAME) + ".1") || endsWithIgnoringCase(name, ".dll") ||
           (!executableName.empty() && platform::sameName(name, executableName));
}

// The paths of the release: its files, and the files its archives unpack, by the platform's key.
std::set<std::string> releasePaths(const Manifest& release, const StopFlag& stop) {
    std::set<std::string> paths;
    for (const auto& [path, file] : release.files) {
        paths.insert(platform::nameKey(path));
        std::string::size_type slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!isArchiveName(name)) continue;
        platform::ReadOnlyFile archive(path);
        if (!archive.isOpen()) continue;
        std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::vector<std::string> members;
        // An archive that cannot be read leaves its members listed as extra, which is what they are then.
        if (!checkArchive(archive, name, stop, directory, &members).empty()) continue;
        for (const std::string& member : members) paths.insert(platform::nameKey(directory + member));
    }
    return paths;
}

// Adds to `verdict` every file below `directory` ("" or "a/b/") that is not in `known`, by path;
// at most `budget` directories are entered, so that a tree of links or loops cannot hold it.
void listExtras(const std::string& directory, const std::set<std::string>& known, const std::string& executableName,
                TreeVerdict& verdict, int& budget, const StopFlag& stop) {
    if (--budget < 0 || stop.requested()) return;
    std::string error;
    std::optional<std::vector<platform::DirectoryEntry>> entries = platform::listDirectory(directory, error);
    if (!entries) {
        logStep(step::verifyTree, "cannot look for extra files: " + error);
        return;
    }
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const platform::DirectoryEntry& entry : *entries) {
        if (directory.empty() && isOwnAtTop(entry.name, executableName)) continue;
        // The program's own temporaries and files set aside, which the journal accounts for.
        if (platform::isReplacementTemporary(entry.name) || platform::isSetAsideName(entry.name)) continue;
        const std::string path = directory + entry.name;
        if (entry.kind == platform::DirectoryEntry::Kind::Directory) {
            listExtras(path + "/", known, executableName, verdict, budget, stop);
        } else if (known.count(platform::nameKey(path)) == 0) {
            verdict.findings.push_back({VerifyFinding::Kind::Extra, path, ""});
        }
    }
}

std::string executableName() {
    std::string path = platform::executablePath();
    std::string::size_type slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string plural(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

int TreeVerdict::count(VerifyFinding::Kind kind) const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [kind](const VerifyFinding& finding) { return finding.kind == kind; }));
}

std::set<std::string> TreeVerdict::wrongFiles() const {
    std::set<std::string> paths;
    for (const VerifyFinding& finding : findings)
        if (finding.kind != VerifyFinding::Kind::Extra) paths.insert(finding.path);
    return paths;
}

TreeVerdict verifyTree(const std::string& publisherKey, const std::string& successorKey, UpdateChannel& channel,
                       const StopFlag& stop, int threads) {
    TreeVerdict verdict;
    if (publisherKey.empty()) {
        verdict.problem = "this build has no publisher key: verify needs a signed release, and without one the tree "
                          "is known by its sizes alone";
        return verdict;
    }
    if (sodium_init() < 0) {
        verdict.problem = "libsodium did not start";
        return verdict;
    }
    Manifest release;
    verdict.problem = readKeptRelease(publisherKey, successorKey, release);
    if (!verdict.problem.empty()) return verdict;
    channel.caption(CAPTION_VERIFYING);
    verdict.version = release.version;
    for (const auto& [path, file] : release.files) {
        ++verdict.files;
        verdict.bytes += static_cast<std::int64_t>(file.size);
    }
    channel.notice(PROGRESS_TOTAL, verdict.bytes);
    hashRelease(release, threads, channel, stop, verdict);
    int budget = kMostDirectories;
    listExtras("", releasePaths(release, stop), executableName(), verdict, budget, stop);
    if (budget < 0)
        logStep(step::verifyTree, "more than " + std::to_string(kMostDirectories) +
                " directories: the look for extra files stopped there");
    if (stop.requested()) {
        verdict.problem = "stopped";
        return verdict;
    }
    for (const VerifyFinding& finding : verdict.findings) logStep(step::verifyTree, findingText(finding, verdict.version));
    logStep(step::verifyTree, verdictText(verdict));
    return verdict;
}

std::string findingText(const VerifyFinding& finding, std::int64_t version) {
    switch (finding.kind) {
    case VerifyFinding::Kind::Changed:
        return "changed: " + finding.path + ": " + finding.why;
    case VerifyFinding::Kind::Missing:
        return "missing: " + finding.path;
    case VerifyFinding::Kind::Extra:
        break;
    }
    return "extra: " + finding.path + ": not in release " + std::to_string(version) + "; left as it is";
}

std::string verdictText(const TreeVerdict& verdict) {
    std::string text = "release " + std::to_string(verdict.version) + ": " + plural(static_cast<int>(verdict.files), "file", "files") +
                       ", " + std::to_string(verdict.bytes) + " bytes checked: ";
    if (verdict.isRelease()) {
        text += "the tree is the release";
    } else {
        text += "the tree is not the release: " + std::to_string(verdict.count(VerifyFinding::Kind::Changed)) +
                " changed, " + std::to_string(verdict.count(VerifyFinding::Kind::Missing)) + " missing";
    }
    int extra = verdict.count(VerifyFinding::Kind::Extra);
    if (extra != 0) text += "; " + plural(extra, "extra file, left as it is", "extra files, left as they are");
    return text;
}
