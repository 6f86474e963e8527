// The publisher's minisign public key, the one that must have signed the manifest of every update
// ("upd-manifest.txt") and so the post-install script.
#pragma once

// The base64 line of a minisign public key file (the second line, starting "RW"), built into the
// program; empty when the build names none, and then nothing is verified and no post-install
// script ever runs.
extern const char* const PUBLISHER_KEY;

// The base64 line of the successor key, whose secret half the publisher keeps offline: it may sign
// one manifest, which then takes the place of the publisher key and of any key a manifest named
// since (trust/manifest.h). Empty when the build names none, and then nothing of it applies.
extern const char* const SUCCESSOR_KEY;
