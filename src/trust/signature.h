// Checks a detached minisign signature, the form in which the publisher signs the manifest of a
// release ("upd-manifest.txt").
#pragma once

#include <string>
#include <string_view>

// Returns "" when `signatureFile` (the text of a .minisig file) is a valid signature of `content`
// by the key `publicKeyBase64` (the base64 line of a minisign public key file) and, when its
// trusted comment names a file ("file:<name>"), that name is exactly `expectedFileName`.
// Otherwise returns the first reason found, one of:
//   "no publisher key configured"   `publicKeyBase64` is empty
//   "malformed publisher key"       it is not a 42-byte Ed25519 minisign key in base64
//   "malformed signature"           the signature file is not four well-formed lines
//   "unknown key"                   the signature names a different key id
//   "bad signature"                 the signature or the global signature does not verify
//   "signature is for another file" the trusted comment names another file
//   "libsodium did not start"       the library could not be initialised
// Both signature algorithms are accepted: "Ed" (over the content) and "ED" (over its BLAKE2b-512).
// A pure function; any thread may call it.
std::string verifyMinisign(std::string_view content, std::string_view signatureFile,
                           std::string_view publicKeyBase64, std::string_view expectedFileName);
