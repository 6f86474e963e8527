// The signed manifest that binds a run. A build with a publisher key fetches and checks it
// before the survey and writes nothing without it; under it the passes see only what it holds,
// and each download must be exactly what it records. A build without a key has none, and every
// method here then lets the update go on as it always did. One per run; update thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "source/list_entry.h"
#include "trust/manifest.h"

class RunManifest {
public:
    explicit RunManifest(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

    // Whether the run may act on the entry of the listing of the directory URL `directoryUrl`:
    // any entry without a manifest; with one, a file that the manifest holds or a directory that
    // holds one of its files.
    bool admitEntry(const std::string& directoryUrl, const ListEntry& entry, bool directory) const;
    // True for the manifest's own two files at the top of the remote tree.
    bool isManifestFile(const std::string& directoryUrl, const std::string& name) const;
    // The manifest's record of the file `name` in the directory URL `directoryUrl`; null without
    // a manifest or when it does not hold that file.
    const ManifestFile* signedFile(const std::string& directoryUrl, const std::string& name) const;
    // The size the file entry must have to be up to date: the manifest's when it holds the file,
    // else the listed one.
    std::int64_t expectedSize(const std::string& directoryUrl, const ListEntry& entry) const;
    // After the whole listing of `directoryUrl` was walked, with `listed` holding its files by
    // name and its directories by name and "/": the path of each file or directory that the
    // manifest holds there and the listing does not. None without a manifest.
    std::vector<std::string> missingFromListing(const std::string& directoryUrl, const std::set<std::string>& listed) const;

    // Takes a verified manifest, its text and its signature for the run.
    void use(Manifest manifest, std::string text, std::string signature);
    const std::optional<Manifest>& manifest() const { return manifest_; }
    const std::string& text() const { return text_; }
    const std::string& signature() const { return signature_; }

private:
    std::optional<std::string> directoryPath(const std::string& directoryUrl) const;

    std::string baseUrl_;
    std::string text_;
    std::string signature_;
    std::optional<Manifest> manifest_;
};
