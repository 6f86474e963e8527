#include "update/run.h"

Run::Run(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel, const StopFlag& stop)
    : config_(config), channel_(channel), stop_(stop), manifest_(config.baseUrl),
      source_(sources.open(config.source, stop, *this)), filesAhead_(source_->transfers(), stop, *this) {}

Run::~Run() = default;

void Run::received(std::size_t bytes) {
    channel_.notice(PROGRESS_BYTES, static_cast<std::int64_t>(bytes));
}
