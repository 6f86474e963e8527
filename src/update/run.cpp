#include "update/run.h"

#include "platform/platform.h"

Run::Run(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel, const StopFlag& stop)
    : config_(config), channel_(channel), stop_(stop), source_(sources.open(config.source, stop, *this)),
      filesAhead_(source_->transfers(), stop, *this) {
    if (!config.publisherKey.empty()) index_.emplace(platform::currentDir() + platform::kSeparator + LOCAL_INDEX_NAME);
}

Run::~Run() = default;

void Run::received(std::size_t bytes) {
    channel_.notice(PROGRESS_BYTES, static_cast<std::int64_t>(bytes));
}
