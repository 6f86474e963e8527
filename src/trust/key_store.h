// Which key signs this program's manifests once a manifest has named another than the one built
// in, or the successor key has signed one: "upd-keys.txt" in the program directory, never written
// from the remote tree (isProgramOwnName). Without it the key built in signs them. It reads
//
//   upd-keys 1
//   key RWS1ccSfndWQI3DpqdEfTqEELKIj+niZr/xfhI46aWMDn38nz8KKx7T1
//   spent RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3
//
// every line ending in LF; "spent", there once the successor key built in has signed a manifest
// here, names that successor, which takes no other key's place again. The key in the file rules
// from then on, whatever key a later build carries: the key that signs the manifests is the one
// the last manifest taken named.
//
// Names are paths from the program directory. Update thread, or the main thread while no worker runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "trust/manifest.h"

struct StoredKeys {
    KeyRing keys;
    // The keys came from the key file, not from the build.
    bool fromFile = false;
    // "" when read (or when there is no file); else why the keys cannot be known, e.g.
    // "upd-keys.txt: not a key file of this program". No key is trusted then.
    std::string problem;
};

// The keys of a build whose publisher key is `publisherKey` and whose successor key is
// `successorKey` ("" when it has none): the key file's when there is one. A build without a
// publisher key trusts no key, and reads nothing.
StoredKeys loadKeyRing(const std::string& publisherKey, const std::string& successorKey);

// Stores `keys` for the runs to come, the file replaced whole or not at all. "" or the reason,
// e.g. "upd-keys.txt: Permission denied".
std::string storeKeyRing(const KeyRing& keys);

// The key file's text for `keys`, and back (nothing when it is not exactly of the form above);
// the text names the successor only once it is used, and what it reads back holds the spent
// successor, if any, as a used one. Pure functions.
std::string keyRingText(const KeyRing& keys);
std::optional<KeyRing> parseKeyRing(std::string_view text);

// The one log line that says what changed from `before` to `after`, e.g. "key rotated: manifests
// must be signed by key 2390D59D9FC471B5 from now on; key CF5898821085DA5A is refused", or, after
// the successor's manifest, "the successor key 7E2F9A90A3C33B29 signed this manifest: manifests
// must be signed by key 7E2F9A90A3C33B29 from now on; key CF5898821085DA5A is refused". Pure.
std::string keyChangeText(const KeyRing& before, const KeyRing& after);
