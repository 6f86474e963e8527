#include "app/post_install.h"

#include "platform/platform.h"
#include "base/debug_log.h"
#include "base/log_texts.h"
#include "app/post_install_check.h"
#include "base/program_dir.h"
#include "app/publisher_key.h"
#include "update/worker.h"

namespace {
constexpr const char* kScript = "postinstall.bat";
}  // namespace

int runPostInstall(Worker& worker) {
    worker.stop();
    if (!platform::fileSize(kScript).has_value()) return 0;

    PostInstallScript script = loadTrustedScript(PUBLISHER_KEY, SUCCESSOR_KEY);
    if (!script.problem.empty()) {
        logStep(step::runPostInstall, "not launched: " + script.problem);
        return 0;
    }
    // What runs are the bytes that were verified, so the file in the program directory cannot be
    // swapped between the check and the launch.
    std::string error = platform::launchScriptText(script.content, programDir);
    if (!error.empty()) {
        logStep(step::runPostInstall, "cannot start the script: " + error);
        return 0;
    }
    logStep(step::runPostInstall, "launched postinstall.bat");
    return 0;
}
