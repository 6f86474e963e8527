#include "update/run.h"

#include "platform/platform.h"

namespace {

SourceConfig withBaseUrls(const RunConfig& config) {
    SourceConfig source = config.source;
    source.baseUrls = {config.baseUrl};
    source.baseUrls.insert(source.baseUrls.end(), config.mirrors.begin(), config.mirrors.end());
    source.redirectsWithinHost = config.publisherKey.empty();
    return source;
}

}  // namespace

Run::Run(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel, const StopFlag& stop)
    : config_(config), channel_(channel), stop_(stop), baseUrl_(config.baseUrl), sourceConfig_(withBaseUrls(config)),
      source_(sources.open(sourceConfig_, stop, *this)), filesAhead_(source_->transfers(), stop, *this) {
    bool manifestRun = !config.publisherKey.empty() || config.unsignedTree == UnsignedTree::UnsignedManifest;
    if (manifestRun) index_.emplace(platform::currentDir() + platform::kSeparator + LOCAL_INDEX_NAME);
}

Run::~Run() = default;

void Run::received(std::size_t bytes) {
    channel_.notice(PROGRESS_BYTES, static_cast<std::int64_t>(bytes));
}
