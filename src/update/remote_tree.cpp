#include "update/remote_tree.h"

#include <algorithm>
#include <vector>

#include "source/url.h"

RemoteDir childDirectory(const RemoteDir& parent, const std::string& name) {
    return {childDirectoryUrl(parent.url, name), parent.path + name + "/"};
}

std::unique_ptr<Listing> signedListing(const Manifest& manifest, const std::string& path) {
    std::vector<ListEntry> entries;
    auto held = manifest.directories.find(path);
    if (held != manifest.directories.end()) {
        for (const std::string& name : held->second) {
            ListEntry entry;
            if (name.back() == '/') {
                entry.mode = "d";
                entry.size = "<DIR>";
                entry.name = name.substr(0, name.size() - 1);
            } else {
                std::uint64_t size = manifest.files.at(path + name).size;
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
