// What the manifest says of a file's execute permission, and bringing a file that is already up
// to date in line with it without fetching it again. Update thread.
#pragma once

#include <string>

#include "platform/file_mode.h"
#include "trust/manifest.h"
#include "update/walk.h"

// The manifest's word on the file `signedCopy` as the platform takes it: AsItIs without a record
// (a tree of listings) or under a format that records no modes.
platform::ExecuteBit executeBitOf(const ManifestFile* signedCopy);

// Makes the permissions of the up-to-date file at `path` (from the program directory) agree with
// the manifest's `signedCopy`, logged as "parseFileList: made <path> executable" or
// "parseFileList: made <path> not executable". A failure is logged as "parseFileList: cannot set
// the mode of <path>: <why>" and counted as an error of the run. Nothing to do on Windows.
void settleExecuteBit(Walk& walk, const std::string& path, const ManifestFile* signedCopy);
