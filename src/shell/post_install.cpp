#include "shell/post_install.h"

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/debug_log.h"
#include "update/worker.h"

namespace {
constexpr const char* kScript = "postinstall.bat";
}  // namespace

int runPostInstall() {
    stopWorker();
    // A stopped walk may have left the current directory anywhere below programDir.
    platform::changeDir(programDir);
    if (!platform::fileSize(kScript).has_value()) return 0;
    // No script is trusted until its signature can be checked.
    logLine("runPostInstall: not launched: no publisher key configured");
    return 0;
}
