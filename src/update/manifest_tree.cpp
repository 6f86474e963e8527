#include "update/manifest_tree.h"

#include <algorithm>
#include <vector>

#include "source/url.h"
#include "update/file_ways.h"
#include "update/files_ahead.h"

ManifestTree::ManifestTree(const Manifest& manifest, LocalIndex* index, const std::string& baseUrl,
                           platform::FileLayer& files, const LocalCopies* copies,
                           const std::set<std::string>* onlyFiles)
    : manifest_(manifest), index_(index), baseUrl_(baseUrl), files_(files), copies_(copies), onlyFiles_(onlyFiles) {}

std::unique_ptr<Listing> ManifestTree::surveyListing(const RemoteDir& dir) {
    return signedListing(manifest_, dir.path, onlyFiles_);
}

std::unique_ptr<Listing> ManifestTree::passListing(const RemoteDir& dir) {
    return signedListing(manifest_, dir.path, onlyFiles_);
}

const ManifestFile* ManifestTree::signedFile(const RemoteDir& dir, const std::string& name) const {
    auto found = manifest_.files.find(dir.path + name);
    return found == manifest_.files.end() ? nullptr : &found->second;
}

bool ManifestTree::holdsSameContent(const RemoteDir& dir, const ListEntry& entry, const std::string& path) {
    const ManifestFile* signedCopy = signedFile(dir, entry.name);
    if (signedCopy == nullptr || index_ == nullptr) return true;
    std::optional<FileDigest> content = index_->contentOf(dir.path + entry.name, path);
    return content && *content == signedCopy->hash;
}

void ManifestTree::planAhead(FilesAhead& ahead, const RemoteDir& dir, const ListEntry& entry, const std::string& path) {
    std::string url = appendName(dir.url, entry.name);
    const ManifestFile* signedCopy = signedFile(dir, entry.name);
    if (signedCopy == nullptr) {
        ahead.plan(url, path, entry.bytes, true);
        return;
    }
    const std::vector<FileWay> ways = fileWays(index_, files_, baseUrl_, url, dir.path + entry.name, path, *signedCopy);
    // A file a local copy holds is read at its turn; fetched ahead, it would cross the network.
    auto local = [&](const FileWay& way) { return copies_->objectOf(way.hash, way.size).has_value(); };
    if (copies_ != nullptr && std::any_of(ways.begin(), ways.end(), local)) return;
    // The way the synchronisation pass will take first, which it finds again the same.
    ahead.plan(ways.front(), path, signedCopy->size);
}

namespace {

// Whether a repair of `onlyFiles` (null: none) takes the entry whose path below the top is `full`
// ("a/b.txt", or "a/" for a directory): a file it names, or a directory on the way to one.
bool taken(const std::set<std::string>* onlyFiles, const std::string& full) {
    if (onlyFiles == nullptr) return true;
    if (full.back() != '/') return onlyFiles->count(full) != 0;
    auto below = onlyFiles->lower_bound(full);
    return below != onlyFiles->end() && below->compare(0, full.size(), full) == 0;
}

}  // namespace

std::unique_ptr<Listing> signedListing(const Manifest& manifest, const std::string& path,
                                       const std::set<std::string>* onlyFiles) {
    std::vector<ListEntry> entries;
    auto held = manifest.directories.find(path);
    if (held != manifest.directories.end()) {
        for (const std::string& name : held->second) {
            const std::string full = path + name;
            if (!taken(onlyFiles, full)) continue;
            ListEntry entry;
            if (name.back() == '/') {
                entry.mode = "d";
                entry.size = "<DIR>";
                entry.name = name.substr(0, name.size() - 1);
            } else {
                std::uint64_t size = manifest.files.at(full).size;
                entry.mode = "-";
                entry.size = std::to_string(size);
                entry.bytes = static_cast<std::int64_t>(size);
                entry.name = name;
            }
            entries.push_back(std::move(entry));
        }
    }
    // The manifest keeps a subdirectory as its name and "/", which would sort it after a file
    // named like it with a suffix ("a/" after "a.txt"); a server lists "a" first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    return std::make_unique<Listing>(std::move(entries));
}
