// Checking the installed tree against the release it is at: the manifest kept from the last update
// that ended without an error, its signature checked again with the keys trusted here. Every file
// the release holds is read whole and hashed; the local index's stamps are not consulted, so a
// change that no stamp shows (a disk's decay, a tool that puts the times back and the index with
// them) is found as well. What else lies below the program directory is listed as extra and left
// alone, except the program's own files (the executable, bin/, the logs, the lock, the journal,
// the index and the kept state) and the members of the release's archives. Writes nothing but
// the log. Update thread (the caller's); the hashing runs on threads of its own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "update/update_channel.h"

struct VerifyFinding {
    enum class Kind { Changed, Missing, Extra } kind = Kind::Changed;
    std::string path;  // below the top of the tree, "a/b.txt"
    // For Changed: how it differs ("4 bytes, the release's 6", "not the content the release
    // signed", "cannot be read: read(a/b.txt): Input/output error"); empty otherwise.
    std::string why;
};

struct TreeVerdict {
    // "" when the tree was checked; else why no verdict can be given: "this build has no publisher
    // key, ...", "no manifest of the last update here ...", the signature's problem ("bad
    // signature: ..."), "malformed manifest: ...", "stopped".
    std::string problem;
    std::int64_t version = 0;  // the release the tree was checked against
    // The release's changed and missing files in the manifest's order, then the extra files by path.
    std::vector<VerifyFinding> findings;
    std::int64_t files = 0;  // the release's files checked
    std::int64_t bytes = 0;  // the bytes they hold, as the release records them

    int count(VerifyFinding::Kind kind) const;
    // Checked, and every file of the release is there with its signed content; extra files do not
    // count against it, since they are never removed.
    bool isRelease() const { return problem.empty() && count(VerifyFinding::Kind::Changed) == 0 &&
                                    count(VerifyFinding::Kind::Missing) == 0; }
    // The paths of the changed and missing files: what a repair fetches.
    std::set<std::string> wrongFiles() const;
};

// Checks the tree with the keys this build trusts (`publisherKey`, the base64 line of the key built
// in, and `successorKey`, "" when none; the key file's once a manifest changed them). Progress goes
// to `channel` once the release is read: the caption CAPTION_VERIFYING, PROGRESS_TOTAL with the release's bytes, then
// PROGRESS_BYTES as they are read. Each finding is logged as it is listed by findingText, and the
// end by verdictText. `threads` files are hashed at once (0: as many as the processor has cores,
// up to 8). A stop ends it early with the problem "stopped".
TreeVerdict verifyTree(const std::string& publisherKey, const std::string& successorKey, UpdateChannel& channel,
                       const StopFlag& stop, int threads = 0);

// "changed: data/a.bin: not the content the release signed", "missing: lang/fr.txt", "extra:
// notes.txt: not in release 7; left as it is". Pure.
std::string findingText(const VerifyFinding& finding, std::int64_t version);

// The closing line: "release 7: 3 files, 1234 bytes checked: the tree is the release", or "...: the
// tree is not the release: 1 changed, 1 missing", each with "; 2 extra files, left as they are"
// when there are. Pure.
std::string verdictText(const TreeVerdict& verdict);
