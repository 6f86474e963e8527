// The manifest of the last update that ended without an error, as the program directory keeps it
// (upd-manifest.txt and its signature, version_store.h), with the validator its server sent
// along, so that the next run can ask for the manifest only if it changed. The validator is the
// program's own (MANIFEST_VALIDATOR_NAME, never written from the remote tree):
//
//   upd-validator 1
//   url https://example.org/files/upd-manifest.txt
//   etag "66b1d7f2-1a4"
//   last-modified Tue, 06 Aug 2024 08:30:10 GMT
//   hash 93becc6e9882211c3ec3708c95bcd69baab7bb59c7f4bc84ce637b88a534b783
//
// "hash" is the BLAKE2b-256 of the kept manifest's text: a validator that does not belong to the
// manifest beside it is no validator. Names are paths from the program directory. Update thread.
#pragma once

#include <optional>
#include <string>

#include "source/transfer_sink.h"
#include "trust/manifest.h"

struct KeptManifest {
    std::string url;  // where the manifest was fetched from
    CopyValidator validator;
    std::string text;
    std::string signature;
};

// The kept manifest with its validator; nothing when any of the three files is missing, cannot be
// read, is malformed, or when the validator does not belong to the manifest.
std::optional<KeptManifest> readKeptManifest();

// Writes the validator of the manifest `text` fetched from `url`, replacing the file whole; with
// an empty validator removes it. "" or why it could not be written.
std::string storeManifestValidator(const std::string& url, const CopyValidator& validator, const std::string& text);
