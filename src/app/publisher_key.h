// The publisher's minisign public key, the one that must have signed the manifest of every update
// ("upd-manifest.txt") and so the post-install script.
#pragma once

// The base64 line of a minisign public key file (the second line, starting "RW"), built into the
// program; empty when the build names none, and then nothing is verified and no post-install
// script ever runs.
extern const char* const PUBLISHER_KEY;
