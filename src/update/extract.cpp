#include "update/extract.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/archive_check.h"
#include "update/captions.h"
#include "update/update_channel.h"
#include "update/run_control.h"

namespace {

constexpr const char* kWorkingName = "temp.tgz";
// The caption counts whole tenths of a second that tar has run.
constexpr int kTickMilliseconds = 100;
// How often the wait looks at the stop flag between ticks.
constexpr int kStopCheckMilliseconds = 10;

enum class TarOutcome { Succeeded, Failed, Stopped };

// Waits for tar, setting "Extracting <name> (n)" at every 100 ms tick that finds it running.
TarOutcome waitForTar(platform::Process& tar, const std::string& localName) {
    using Clock = std::chrono::steady_clock;
    int counter = 0;
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMilliseconds);
    for (;;) {
        if (stopRequested()) {
            platform::abandonProcess(tar);
            return TarOutcome::Stopped;
        }
        auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
        int slice = static_cast<int>(std::clamp<long long>(untilTick, 0, kStopCheckMilliseconds));
        platform::WaitResult result = platform::waitProcess(tar, slice);
        if (result == platform::WaitResult::Ended)
            return tar.status == 0 ? TarOutcome::Succeeded : TarOutcome::Failed;
        if (result == platform::WaitResult::Failed) return TarOutcome::Failed;
        if (Clock::now() >= nextTick) {
            postCaption(captionWithName("Extracting ", localName, " (" + std::to_string(counter) + ")"));
            ++counter;
            nextTick += std::chrono::milliseconds(kTickMilliseconds);
        }
    }
}

// The archive is not trusted to be unpacked: drop it so that the next update fetches it again.
void discardArchive(const std::string& workingName, const std::string& localName, const std::string& why) {
    logLine("extractArchive: " + localName + ": " + why + "; archive removed");
    platform::removeFile(workingName);
    countError();
}

}  // namespace

void extractArchive(const std::string& localName) {
    // An archive called like the working name is unpacked where it lies: deleting a stale
    // working file first would delete the fresh download.
    std::string workingName = localName == kWorkingName ? localName : kWorkingName;
    if (workingName != localName) {
        platform::removeFile(workingName);
        if (!platform::renameFile(localName, workingName)) {
            discardArchive(localName, localName, "cannot rename to " + workingName + ": " + platform::lastErrorText());
            return;
        }
    }

    // tar writes through symbolic links and makes devices, so it only sees archives that cannot.
    std::string refused = checkArchive(workingName);
    if (stopRequested()) {
        // Not unpacked: the archive must not look up to date to the next update.
        platform::removeFile(workingName);
        return;
    }
    if (!refused.empty()) {
        discardArchive(workingName, localName, "refused: " + refused);
        return;
    }

    // Owners and modes from an archive are not ours to take, even when running as root. They
    // follow the key letters because tar reads bundled letters only as its first argument.
    std::string parameters = "xzmf " + workingName + " --no-same-owner --no-same-permissions";
    platform::Process tar = platform::launchHidden("tar", parameters);
    if (!tar.launched) {
        discardArchive(workingName, localName, "cannot start tar: " + platform::lastErrorText());
        return;
    }
    TarOutcome outcome = waitForTar(tar, localName);
    if (outcome == TarOutcome::Stopped) {
        // Half unpacked: the archive must not look up to date to the next update.
        platform::removeFile(workingName);
        return;
    }
    if (outcome == TarOutcome::Failed) {
        discardArchive(workingName, localName, "tar failed with exit status " + std::to_string(tar.status));
        return;
    }
    if (workingName != localName && !platform::renameFile(workingName, localName)) {
        discardArchive(workingName, localName, "cannot rename back: " + platform::lastErrorText());
    }
}
