// What --version prints.
#pragma once

#include <string>

// "upd <version>", the id of `publisherKey` (a minisign public key line; none: "no publisher key,
// nothing is verified") and the versions of the libraries as linked: libcurl with its TLS library,
// SDL, libsodium, zstd. One item a line.
std::string versionText(const std::string& publisherKey);
