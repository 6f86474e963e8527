#include "update/switch_recovery.h"

#include <cstdint>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/stop_flag.h"
#include "trust/file_hash.h"
#include "update/extract.h"
#include "update/local_dir.h"
#include "update/previous_release.h"
#include "update/run_log.h"

namespace {

// Why the file at `path` is not what `check` says; "" when it is.
std::string checkFault(const std::string& path, const std::string& check) {
    if (check.rfind("n ", 0) == 0) {
        std::optional<std::int64_t> size = platform::fileSize(path);
        if (!size) return path + " is missing";
        if (std::to_string(*size) != check.substr(2)) return path + " has " + std::to_string(*size) + " bytes, not " + check.substr(2);
        return "";
    }
    FileDigest expected{};
    if (check.rfind("h ", 0) != 0 || !parseDigestHex(check.substr(2), expected)) return path + ": no check to judge it by";
    std::uint64_t size = 0;
    std::string error;
    std::optional<FileDigest> digest = hashFile(path, size, error);
    if (!digest) return error;
    if (*digest != expected) return path + " is not what was fetched";
    return "";
}

// Whether the staged file's temporary is still there, not yet renamed in.
bool stillStaged(const platform::StagedFile& staged) {
    return platform::fileSize(staged.temporary).has_value();
}

// Tells nobody anything: the extraction at start-up has no window to show its counter in.
class SilentChannel : public UpdateChannel {
public:
    void notice(int, std::int64_t) override {}
    void caption(const std::string&) override {}
};

// "a/b/maps.tgz" as its directory "a/b/" and name "maps.tgz".
void splitPath(const std::string& path, LocalDir& dir, std::string& name) {
    std::size_t slash = path.find_last_of(platform::kSeparator == '/' ? "/" : "/\\");
    dir.path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

void rollForward(const platform::SwitchLeft& left) {
    int placed = 0, removed = 0;
    for (const platform::StagedFile& staged : left.staged) {
        if (!stillStaged(staged)) continue;
        platform::PendingFile file;
        file.name = staged.name;
        file.temporaryName = staged.temporary;
        file.journaled = staged.temporary;
        std::string error = platform::finishReplacement(file);
        if (error.empty()) {
            ++placed;
        } else {
            logStep(step::startUp, "cannot put " + staged.name + " in place: " + error + "; the next update fetches it again");
        }
    }
    for (const std::string& path : left.removals) {
        if (!platform::fileSize(path)) continue;
        if (platform::removeFile(path))
            ++removed;
        else
            logStep(step::startUp, "cannot remove " + path + ": " + platform::lastErrorText());
    }
    logStep(step::startUp, "rolled forward the update a crash cut short inside its switch: " + std::to_string(placed) +
            " more files put in place, " + std::to_string(removed) + " removed");
}

// The switch cannot go forward: what it staged and did not rename goes, and what it renamed or
// removed already is put back from what it kept of the release before.
void rollBack(const platform::SwitchLeft& left, const std::string& why) {
    int dropped = 0;
    std::vector<std::string> moved;
    for (const platform::StagedFile& staged : left.staged) {
        if (!stillStaged(staged))
            moved.push_back(staged.name);
        else if (platform::removeFile(staged.temporary))
            ++dropped;
    }
    for (const std::string& path : left.removals)
        if (!platform::fileSize(path)) moved.push_back(path);
    std::vector<std::string> failed = putBackKept(moved);
    logStep(step::startUp, "rolled back the update a crash cut short inside its switch: " + why + "; " +
            std::to_string(dropped) + " staged files removed, " + std::to_string(moved.size() - failed.size()) +
            " files put back as they were; the next update fetches again");
    for (const std::string& failure : failed)
        logStep(step::startUp, "cannot put back " + failure + "; the next update fetches it");
}

}  // namespace

std::string stagedFileFault(const platform::StagedFile& staged) {
    return checkFault(stillStaged(staged) ? staged.temporary : staged.name, staged.check);
}

void settleLeftSwitch(const platform::SwitchLeft& left) {
    if (left.state == platform::SwitchState::Before) {
        logStep(step::startUp, "rolled back the update a crash cut short before its switch: " +
                std::to_string(left.rolledBack.size()) + " staged files removed, the tree is the release it was");
        return;
    }
    if (left.state != platform::SwitchState::Inside) return;
    // Everything is judged before anything moves: either all of it goes in, or nothing more.
    std::string fault;
    for (const platform::StagedFile& staged : left.staged) {
        fault = stagedFileFault(staged);
        if (!fault.empty()) break;
    }
    if (fault.empty())
        rollForward(left);
    else
        rollBack(left, fault);
    platform::journalSwitchSettled();
}

void unpackLeftArchives(const std::vector<std::string>& pending) {
    SilentChannel channel;
    StopFlag never;
    RunLog log(channel, never);
    for (const std::string& name : pending) {
        LocalDir dir;
        std::string localName;
        splitPath(name, dir, localName);
        // Nothing but an archive is written down so; any other name is no record of this program's.
        if (isArchiveName(localName) && platform::fileSize(name).has_value()) {
            if (!extractArchive(log, localName, dir)) {
                logStep(step::startUp, "cannot remove " + name + ", which an earlier run did not finish unpacking: " +
                        platform::lastErrorText() + "; it goes at a later start");
                continue;
            }
            if (log.errors() == 0)
                logStep(step::startUp, "unpacked " + name +
                        " again: an earlier run put it in place but did not finish unpacking it");
        }
        platform::journalUnpackDone(name);
    }
}
