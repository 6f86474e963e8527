#include "update/files_ahead.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

// Files whose requests are sent together while a batch is planned.
constexpr int kSendEvery = 16;

}  // namespace

FilesAhead::FilesAhead(TransferPool& pool, const StopFlag& stop, ReceiveObserver& observer,
                       platform::FileLayer& files)
    : pool_(pool), stop_(stop), observer_(observer), files_(files) {}

FilesAhead::~FilesAhead() {
    dropAll();
}

void FilesAhead::drop(InFlight& entry) {
    pool_.drop(entry.id);
    if (stop_.requested()) entry.ahead->sink->keepAfterStop();
    entry.ahead.reset();
    bytesAhead_ -= entry.cost;
}

bool FilesAhead::start(const Planned& planned) {
    FileSinkTerms terms;
    terms.path = planned.path;
    terms.files = &files_;
    terms.wayBytes = static_cast<std::uint64_t>(planned.size);
    terms.hashed = planned.hashed;
    terms.observer = &observer_;
    if (const Planned::Signed* way = planned.signedWay.get()) {
        terms.wayHash = way->wayHash;
        terms.kind = way->kind;
        terms.base = way->base;
        terms.fileSize = way->fileSize;
        terms.fileHash = way->fileHash;
        if (way->kind != WayKind::Whole) terms.share = BarShare{way->fileSize, 0, 0};
    }
    // A file that cannot be replaced, or a patch whose old file does not hold its base, is left
    // to the walk, which says why at its turn (and then takes the next way).
    SinkOpening opening = openFileSink(terms);
    if (opening.sink == nullptr) return false;
    auto ahead = std::make_unique<FileAhead>();
    ahead->sink = std::move(opening.sink);
    InFlight entry;
    entry.url = planned.url;
    entry.id = pool_.queue(planned.url, *ahead->sink);
    entry.ahead = std::move(ahead);
    entry.cost = planned.cost;
    bytesAhead_ += planned.cost;
    inFlight_.push_back(std::move(entry));
    return true;
}

void FilesAhead::plan(const std::string& url, const std::string& path, std::int64_t size, bool hashed) {
    planned_.push_back({url, path, size, hashed, static_cast<std::uint64_t>(size), nullptr});
}

void FilesAhead::plan(const FileWay& way, const std::string& path, std::uint64_t fileSize) {
    std::uint64_t cost = fileSize;
    auto signedWay = std::make_unique<Planned::Signed>(way.kind, way.hash, way.base, fileSize, way.fileHash);
    if (way.kind == WayKind::Patch) cost += static_cast<std::uint64_t>(files_.fileSize(path).value_or(0));
    planned_.push_back({way.url, path, static_cast<std::int64_t>(way.size), true, cost, std::move(signedWay)});
}

void FilesAhead::fetch() {
    int started = 0;
    while (!planned_.empty() && inFlight_.size() < limit()) {
        const Planned& next = planned_.front();
        bool fits = inFlight_.empty() || bytesAhead_ + next.cost <= FILES_AHEAD_BYTES;
        if (!fits) return;
        bool began = start(next);
        planned_.pop_front();
        // The first requests leave while the temporaries of the next ones are made, not after
        // all of them: at the start of a run that is a hundred files, a few milliseconds.
        if (began && ++started % kSendEvery == 0) pool_.drive(0);
    }
}

std::unique_ptr<FileAhead> FilesAhead::take(const std::string& url) {
    // What comes before it in walk order, the walk has passed without needing it (an archive
    // unpacked it meanwhile, say). A file that was not planned at all passes nothing.
    auto found = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& entry) { return entry.url == url; });
    if (found == inFlight_.end()) {
        auto planned = std::find_if(planned_.begin(), planned_.end(), [&](const Planned& file) { return file.url == url; });
        if (planned != planned_.end()) {
            for (InFlight& entry : inFlight_) drop(entry);
            inFlight_.clear();
            planned_.erase(planned_.begin(), planned + 1);
        }
        fetch();
        return nullptr;
    }
    for (auto passed = inFlight_.begin(); passed != found; ++passed) drop(*passed);
    inFlight_.erase(inFlight_.begin(), found);
    InFlight entry = std::move(inFlight_.front());
    inFlight_.pop_front();
    bytesAhead_ -= entry.cost;
    fetch();
    TransferOutcome outcome = pool_.wait(entry.id);
    pool_.drop(entry.id);
    if (stop_.requested()) {
        entry.ahead->sink->keepAfterStop();
        return nullptr;
    }
    entry.ahead->fetch = fileFetched(*entry.ahead->sink, outcome, stop_);
    return std::move(entry.ahead);
}

void FilesAhead::dropAll() {
    for (InFlight& entry : inFlight_) drop(entry);
    inFlight_.clear();
    planned_.clear();
    bytesAhead_ = 0;
}
