#include "update/extract.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/log_texts.h"
#include "platform/platform.h"
#include "base/debug_log.h"
#include "update/archive_check.h"
#include "update/captions.h"
#include "update/run_log.h"

namespace {

// The caption counts whole tenths of a second that tar has run.
constexpr int kTickMilliseconds = 100;
// How often the wait looks at the stop flag between ticks.
constexpr int kStopCheckMilliseconds = 10;
// What a stop may spend ending tar and everything it started: with the check above it keeps the
// whole stop inside its 100 ms.
constexpr int kEndTarMilliseconds = 60;

enum class TarOutcome { Succeeded, Failed, Stopped };

// Waits for tar, setting "Extracting <name> (n)" at every 100 ms tick that finds it running. A stop
// ends tar and whatever it started before returning, so that nothing of it writes on into the
// next run's files.
TarOutcome waitForTar(RunLog& runLog, platform::Process& tar, const std::string& localName) {
    using Clock = std::chrono::steady_clock;
    int counter = 0;
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMilliseconds);
    for (;;) {
        if (runLog.stopped()) {
            if (!platform::endProcess(tar, kEndTarMilliseconds))
                logStep(step::extractArchive, localName + ": tar was still ending " +
                        std::to_string(kEndTarMilliseconds) + " ms after the stop");
            return TarOutcome::Stopped;
        }
        auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
        int slice = static_cast<int>(std::clamp<long long>(untilTick, 0, kStopCheckMilliseconds));
        platform::WaitResult result = platform::waitProcess(tar, slice);
        if (result == platform::WaitResult::Ended)
            return tar.status == 0 ? TarOutcome::Succeeded : TarOutcome::Failed;
        if (result == platform::WaitResult::Failed) return TarOutcome::Failed;
        if (Clock::now() >= nextTick) {
            runLog.caption(captionWithName(CAPTION_EXTRACTING, localName, " (" + std::to_string(counter) + ")"));
            ++counter;
            nextTick += std::chrono::milliseconds(kTickMilliseconds);
        }
    }
}

// The archive is not trusted to be unpacked: drop it so that the next update fetches it again.
// True when it is gone.
bool discardArchive(RunLog& runLog, platform::FileLayer& files, const std::string& localName, const std::string& path,
                    const std::string& why) {
    bool removed = files.removeFile(path);
    if (removed)
        logStep(step::extractArchive, localName + ": " + why + "; archive removed");
    else
        logStep(step::extractArchive, localName + ": " + why + "; cannot remove the archive: " +
                platform::lastErrorText());
    runLog.problem(localName + ": " + why);
    runLog.countError();
    return removed;
}

// A stop came before the archive was wholly unpacked: it must not look up to date to the next
// update, and when it cannot go the log says so. True when it is gone.
bool dropStoppedArchive(platform::FileLayer& files, const std::string& localName, const std::string& path) {
    if (files.removeFile(path)) return true;
    logStep(step::extractArchive, localName + ": stopped before it was unpacked; cannot remove the archive: " +
            platform::lastErrorText());
    return false;
}

}  // namespace

bool isArchiveName(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "tgz") == 0;
}

bool extractArchive(RunLog& runLog, const std::string& localName, const LocalDir& local, platform::FileLayer& files) {
    const std::string path = localPath(local, localName);
    // tar reads the very file that was checked, as its standard input: nothing can be swapped in
    // between, the archive keeps its own name throughout, and no working name ever meets a local
    // file.
    std::string refused;
    platform::Process tar;
    {
        std::unique_ptr<platform::ReadOnlyFile> opened = files.openForReading(path);
        const platform::ReadOnlyFile& archive = *opened;
        if (!archive.isOpen()) {
            return discardArchive(runLog, files, localName, path, "cannot open it: " + platform::lastErrorText());
        }
        // tar writes through symbolic links and makes devices, so it only sees archives that cannot.
        refused = checkArchive(archive, localName, runLog.stopFlag(), local.path);
        if (runLog.stopped()) return dropStoppedArchive(files, localName, path);
        if (!refused.empty()) return discardArchive(runLog, files, localName, path, "refused: " + refused);
        if (!archive.rewind())
            return discardArchive(runLog, files, localName, path, "cannot read it again: " + platform::lastErrorText());
        // The key letters come first because tar reads bundled letters only as its first argument.
        tar = files.launchHidden("tar", std::string("xzmf - ") + platform::tarExtractOptions(), &archive,
                                       local.path);
    }
    if (!tar.launched) return discardArchive(runLog, files, localName, path, "cannot start tar: " + tar.error);
    TarOutcome outcome = waitForTar(runLog, tar, localName);
    if (outcome == TarOutcome::Stopped) return dropStoppedArchive(files, localName, path);
    if (outcome == TarOutcome::Failed)
        return discardArchive(runLog, files, localName, path, "tar failed with exit status " + std::to_string(tar.status));
    return true;
}
