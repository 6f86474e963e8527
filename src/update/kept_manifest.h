// The manifest of the last update that ended without an error, as the program directory keeps it
// (upd-manifest.txt and its signature, version_store.h), with the validator its server sent
// along, so that the next run can ask for the manifest only if it changed. The validator is the
// program's own (MANIFEST_VALIDATOR_NAME, never written from the remote tree):
//
//   upd-validator 2
//   url https://example.org/files/upd-manifest.txt
//   etag "66b1d7f2-1a4"
//   last-modified Tue, 06 Aug 2024 08:30:10 GMT
//   fetched 1722933010
//   hash 93becc6e9882211c3ec3708c95bcd69baab7bb59c7f4bc84ce637b88a534b783
//
// "hash" is the BLAKE2b-256 of the kept manifest's text: a validator that does not belong to the
// manifest beside it is no validator. "fetched" is when the manifest last came whole (seconds
// since 1970, UTC): a validator is only a hint (a host's may be the file's time and size, which
// another manifest can share), so a run asks for the manifest whole once it is old. Names are
// paths from the program directory. Update thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "source/transfer_sink.h"
#include "trust/manifest.h"

struct KeptManifest {
    std::string url;  // where the manifest was fetched from
    CopyValidator validator;
    std::int64_t fetchedAt = 0;  // when it last came whole, seconds since 1970 (UTC)
    std::string text;
    std::string signature;
};

// The kept manifest with its validator; nothing when any of the three files is missing, cannot be
// read, is malformed, or when the validator does not belong to the manifest.
std::optional<KeptManifest> readKeptManifest();

// Writes the validator of the manifest `text` fetched whole from `url` at `fetchedAt`, replacing
// the file whole; with an empty validator removes it. "" or why it could not be written.
std::string storeManifestValidator(const std::string& url, const CopyValidator& validator, const std::string& text,
                                   std::int64_t fetchedAt);
