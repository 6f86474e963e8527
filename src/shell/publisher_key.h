// The publisher's minisign public key, the one that must have signed "postinstall.bat".
#pragma once

// The base64 line of a minisign public key file (the second line, starting "RW"), built into the
// program; empty when the build names none, and then no post-install script ever runs.
extern const char* const PUBLISHER_KEY;
