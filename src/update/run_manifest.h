// The signed manifest that binds the running update. A build with a publisher key fetches and
// checks it before the survey and writes nothing without it; under it the passes see only what it
// holds, and each download must be exactly what it records. A build without a key has none, and
// every function here then lets the update go on as it always did.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "source/ftp/list_parser.h"
#include "trust/manifest.h"

// The base64 line of the publisher's minisign public key; empty: no manifest is asked for. The
// executable holds the key and hands it over here. Main thread, while no worker runs.
void setPublisherKey(const std::string& key);

// Start of a run (the current directory is the program directory). Without a key: true at once.
// With one: fetches MANIFEST_NAME and MANIFEST_SIGNATURE_NAME from the directory URL `baseUrl`
// and checks them (checkManifest) against the key, today's date and the version stored here; true
// when the run may go on under that manifest, logged as "downloadThread: manifest version <n>
// verified". Otherwise logs "downloadThread: manifest refused: " and why, counts an error and
// returns false; a stop returns false with nothing logged. Update thread.
bool loadRunManifest(const std::string& baseUrl);

// Whether the run may act on the entry of the listing of the directory URL `directoryUrl`: any
// entry without a manifest; with one, a file that the manifest holds or a directory that holds
// one of its files. Update thread.
bool admitEntry(const std::string& directoryUrl, const ListEntry& entry, bool directory);

// True for the manifest's own two files at the top of the remote tree.
bool isManifestFile(const std::string& directoryUrl, const std::string& name);

// The manifest's record of the file `name` in the directory URL `directoryUrl`; null without a
// manifest or when it does not hold that file. Update thread.
const ManifestFile* signedFile(const std::string& directoryUrl, const std::string& name);

// The size the file entry must have to be up to date: the manifest's when it holds the file, else
// the listed one. Update thread.
std::int64_t expectedSize(const std::string& directoryUrl, const ListEntry& entry);

// After the whole listing of `directoryUrl` was walked, with `listed` holding its files by name and
// its directories by name and "/": each file or directory that the manifest holds there and the
// listing does not is logged as "parseFileList: in the manifest but not on the server: " and its
// path, and counted as an error. Nothing without a manifest. Update thread.
void reportMissingFromListing(const std::string& directoryUrl, const std::set<std::string>& listed);

// At the end of a run that met no error: stores the manifest and its version (version_store.h).
// A failure is logged and counted. Nothing without a manifest. Update thread.
void storeRunManifest();
