#include "update/size_survey.h"

#include "base/log_texts.h"
#include "update/files_ahead.h"
#include "update/remote_tree.h"
#include "update/run_log.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

// Listed sizes are the server's word: a sum past the largest total stays there.
std::int64_t addSaturated(std::int64_t total, std::int64_t amount) {
    if (amount > 0 && total > MAX_TOTAL - amount) return MAX_TOTAL;
    return total + amount;
}

}  // namespace

std::int64_t getTotalSize(RemoteTree& tree, FilesAhead& ahead, Walk& walk, const RemoteDir& dir, const LocalDir& local) {
    std::int64_t total = 0;
    walk.log.notice(PROGRESS_STEP);
    std::unique_ptr<Listing> listing = tree.surveyListing(dir);
    if (listing == nullptr) return 0;

    const Pass survey{
        step::getTotalSize,
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const RemoteDir& child, const LocalDir& childLocal) {
            total = addSaturated(total, getTotalSize(tree, ahead, walk, child, childLocal));
        },
        [&](const RemoteDir& in, const LocalDir& inLocal, const ListEntry& entry) {
            if (isUpToDate(walk, tree, in, inLocal, entry)) {
                total = addSaturated(total, UNCHANGED_FILE_COST);
                return;
            }
            total = addSaturated(total, entry.bytes);
            std::string path = localPath(inLocal, entry.name);
            tree.planAhead(ahead, in, entry, path);
            walk.state.surveyedChanged.insert(std::move(path));
            ++walk.state.filesPlanned;
        },
    };
    walkListing(walk, dir, local, *listing, survey);
    return total;
}
