// What a start does with a release's switch that an earlier process of this program left
// unfinished (a crash, a kill, a power cut), by what the journal handed on
// (platform::JournalOpening): inside the switch it rolls forward when every staged file is there
// and is what was fetched, else back; before it, the staged files are gone already and the tree
// is the release it was. Then each archive put in place but not seen unpacked is unpacked again,
// so that its members are the release's too. Logs each outcome under step::startUp. Main thread,
// at start-up, with the journal open and the program directory locked.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// A staged file is judged by its check ("h <hex>": its BLAKE2b-256 digest, hashed now; "n
// <size>": its size) wherever it stands: as its temporary when that is still there, else at its
// target, which the switch renamed it to. "" when it is what was fetched, else why not.
std::string stagedFileFault(const platform::StagedFile& staged);

// Rolls the switch in `left` forward or back and ends it in the journal; every path is relative
// to the program directory, which is the current directory.
void settleLeftSwitch(const platform::SwitchLeft& left);

// Unpacks again each archive of `pending` (journal names) that an earlier process put in place and
// did not see unpacked; one that cannot be goes, as extractArchive drops it, so that the next
// update fetches it again. Every one is struck out of the journal.
void unpackLeftArchives(const std::vector<std::string>& pending);
