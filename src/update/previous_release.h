// The release before the last switch, kept so that it can be put back. The switch keeps, before
// its renames, the content of every file it replaces or removes (only those: the files it leaves
// alone are still the same release's), once per content, as a second name of the same file where
// the file system allows (so that keeping costs no copy), under PREVIOUS_RELEASE_DIR:
//
//   upd-previous/objects/<BLAKE2b-256 of the content>
//   upd-previous/release.txt        what to put back, one line a file:
//       upd-previous 1
//       r 93becc6e...  data/levels.pak      (put this content back here)
//       n docs/new-in-this-release.txt      (the switch made it: it goes)
//   upd-previous/manifest.txt, manifest.txt.minisig   the kept manifest of the release before
//   upd-previous/restored           the release before was put back; nothing more to restore
//   upd-previous/pinned             it was put back and stays until Update
//
// A restore puts them back through the same switch, with no request to any server, and leaves
// the version floor as it is. Update thread for keeping; main thread, at start, for restoring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/program_dir.h"

class LocalIndex;

// Where the kept release lies, from the program directory.
inline const std::string PREVIOUS_OBJECTS = std::string(PREVIOUS_RELEASE_DIR) + "/objects/";
inline const std::string PREVIOUS_LIST = std::string(PREVIOUS_RELEASE_DIR) + "/release.txt";
inline const std::string PREVIOUS_MANIFEST = std::string(PREVIOUS_RELEASE_DIR) + "/manifest.txt";
inline const std::string PREVIOUS_SIGNATURE = std::string(PREVIOUS_RELEASE_DIR) + "/manifest.txt.minisig";
inline constexpr const char* PREVIOUS_LIST_HEADER = "upd-previous 1\n";

// What keeping found.
// "24.0 MB": bytes in MiB with one decimal, as the log says sizes kept.
std::string megabytesText(std::uint64_t bytes);

struct KeptPrevious {
    int files = 0;           // files whose content is kept ("r" lines)
    std::uint64_t bytes = 0;  // the sizes of the contents kept, each counted once
    std::string problem;     // "" or why no way back is kept (the switch goes on regardless)
};

// Keeps what `replaced` (files the switch renames others over, or makes) and `removed` (files it
// removes) hold now, paths from the program directory, replacing what an earlier switch kept. A
// file's content is taken from `index` when it has it (null: hashed). Before the switch's renames.
KeptPrevious keepPreviousRelease(const std::vector<std::string>& replaced, const std::vector<std::string>& removed,
                                 LocalIndex* index);

// Whether a restore put the release before back and no update ran since: the start without a
// window then runs no update of its own.
bool pinnedToPrevious();
// An update (the Update button, --no-window) ends the pin.
void unpinPrevious();

// Whether the kept release was put back and no switch kept a newer one since; markRestored says
// it was, and pins the installation.
bool restoredAlready();
void markRestored();

// Puts back, outside any switch, what the kept list says of each of `paths`: its kept content
// (copied over it), or, for a file the switch made, its absence. For a switch a crash cut short
// that cannot go forward. Returns the paths it could not put back, each with why.
std::vector<std::string> putBackKept(const std::vector<std::string>& paths);

// The whole file at `path`, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
