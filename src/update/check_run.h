// A run that only asks whether an update is waiting, for scripts: it learns the tree as an update
// would (the manifest, checked, or the listings) and surveys the local files against it, but
// fetches no file and writes nothing: no file or directory of the tree, no local index, no kept
// manifest or validator, and neither the keys nor the version a verified manifest would store.
// Update thread (the caller's).
#pragma once

#include <cstdint>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/source.h"
#include "update/run.h"
#include "update/update_channel.h"

struct CheckResult {
    // Errors met (the manifest refused, a listing that cannot be had...): no verdict then.
    int errors = 0;
    // Files missing or changed here, and their listed (or signed) sizes summed.
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// Checks the tree `config` names, from `sources`, against the program directory, every local file
// read through `files` and nothing written through it. Logs "checkForUpdate: <n> files to fetch,
// <bytes> bytes", or "checkForUpdate: errors: <n>" after the lines that say what went wrong.
CheckResult checkForUpdate(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel,
                           const StopFlag& stop, platform::FileLayer& files = platform::disk());
