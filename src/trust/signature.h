// Checks a detached minisign signature, the form in which the publisher signs the manifest of a
// release ("upd-manifest.txt").
//
// A signature file holds one signature (the four lines `minisign -S` writes) or several one after
// another (`cat old.minisig new.minisig`): a manifest that hands the releases over to a new key is
// signed by both keys, and each program checks the signature of the key it trusts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A minisign signature file is four short lines, two of them per signature; one far larger than
// this is none, and is refused unread.
inline constexpr std::size_t SIGNATURE_FILE_LIMIT = 8 * 1024;

// Returns "" when `signatureFile` (the text of a .minisig file) holds a valid signature of
// `content` by the key `publicKeyBase64` (the base64 line of a minisign public key file) and,
// when its trusted comment names a file ("file:<name>"), that name is exactly `expectedFileName`.
// Otherwise returns the first reason found, each a sentence of its own:
//   "no publisher key configured"          `publicKeyBase64` is empty
//   "malformed publisher key"              it is not a 42-byte Ed25519 minisign key in base64
//   "malformed signature: the file is empty"
//   "malformed signature: line <n> ..."    a line is missing or is not what minisign writes
//                                          there: the untrusted comment, the signature (74
//                                          bytes of base64, algorithm "Ed" or "ED"), the
//                                          trusted comment, the global signature (64 bytes)
//   "unknown key: signature key id in <name>.minisig is <id>, but the key id of the trusted key
//    is <id>"                              (in plural when there are several), ids as minisign
//                                          prints them
//   "bad signature: <name> is not what key <id> signed"        the signature does not verify
//   "bad signature: the trusted comment is not what key <id> signed"   the global one does not
//   "signature is for another file: its trusted comment names \"<other>\""
//   "libsodium did not start"              the library could not be initialised
// Both signature algorithms are accepted: "Ed" (over the content) and "ED" (over its BLAKE2b-512).
// A pure function; any thread may call it.
std::string verifyMinisign(std::string_view content, std::string_view signatureFile,
                           std::string_view publicKeyBase64, std::string_view expectedFileName);

struct MinisignCheck {
    // "" when a signature by one of the keys holds; else why not, as verifyMinisign says it.
    std::string problem;
    // Which of the keys made the signature that held, when `problem` is "".
    std::size_t signer = 0;
};

// As verifyMinisign, against several keys tried in their order: the signature made by the first
// key that made one in the file is checked, and its result decides, so a later key never
// overrides a failed check of an earlier one. "unknown key" names every key id on both sides.
// A pure function; any thread.
MinisignCheck verifyMinisignByAny(std::string_view content, std::string_view signatureFile,
                                  const std::vector<std::string>& publicKeysBase64,
                                  std::string_view expectedFileName);

// The key id of a minisign public key line as minisign prints it ("CF5898821085DA5A"), or "" when
// the line is not a minisign public key. A pure function; any thread.
std::string minisignKeyId(std::string_view publicKeyBase64);
