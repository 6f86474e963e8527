#include "update/file_modes.h"

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "update/run_log.h"

platform::ExecuteBit executeBitOf(const ManifestFile* signedCopy) {
    if (signedCopy == nullptr || !signedCopy->executable) return platform::ExecuteBit::AsItIs;
    return *signedCopy->executable ? platform::ExecuteBit::Executable : platform::ExecuteBit::Plain;
}

void settleExecuteBit(Walk& walk, const std::string& path, const ManifestFile* signedCopy) {
    const platform::ExecuteBit bit = executeBitOf(signedCopy);
    // Asked only where the manifest has a word on it, so a release of an older format costs no call.
    if (bit == platform::ExecuteBit::AsItIs || walk.files.executeBitAgrees(path, bit)) return;
    std::string error = walk.files.setExecuteBit(path, bit);
    if (!error.empty()) {
        logStep(step::parseFileList, "cannot set the mode of " + path + ": " + error);
        walk.log.countError();
        return;
    }
    logStep(step::parseFileList, "made " + path + (bit == platform::ExecuteBit::Executable ? " executable" : " not executable"));
}
