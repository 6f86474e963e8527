#include "source/transfer_pool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"

namespace {

// How often a waiting transfer looks at the stop flag and the idle clocks. Short waits also keep
// a transport from sitting in a long poll when a reply is already there.
constexpr int kPollMilliseconds = 5;

constexpr const char* kTlsRefusedEarlier = "not asked: the server failed a TLS check earlier in this run";

std::string durationText(int milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

std::string rateText(int bytesPerSecond) {
    if (bytesPerSecond % 1024 == 0) return std::to_string(bytesPerSecond / 1024) + " KiB/s";
    return std::to_string(bytesPerSecond) + " bytes/s";
}

}  // namespace

TransferPool::TransferPool(Transport& transport, const PoolConfig& config, const StopFlag& stop)
    : transport_(transport),
      config_{std::max(1, config.connections), config.idleTimeoutMs, std::max(0, config.minimumBytesPerSecond),
              std::max(1, config.rateWindowMs)},
      stop_(stop),
      running_(static_cast<std::size_t>(config_.connections), 0), allowed_(config_.connections) {}

TransferPool::~TransferPool() {
    dropAll();
}

int TransferPool::runningCount() const {
    return static_cast<int>(std::count_if(running_.begin(), running_.end(), [](TransferId id) { return id != 0; }));
}

// Every change of a transfer's state goes through here, so a transfer's life reads from one
// function: queued -> running -> ended, or back to the head of the queue from running.
void TransferPool::moveTo(TransferId id, State next, Release why, TransferOutcome outcome) {
    Job& job = jobs_.at(id);
    if (job.state == State::Running) {
        // Its last bytes count for its link, which may carry other transfers on. A transfer cut off
        // has been counted (or dropped, its sink perhaps gone already).
        if (why != Release::CutOff) countBytes(job, Clock::now());
        transport_.release(job.connection, why);
        running_[job.connection] = 0;
    }
    job.state = next;
    switch (next) {
    case State::Queued:
        queue_.push_front(id);
        break;
    case State::Running:
        running_[job.connection] = id;
        job.startLength = job.sink->received();
        job.lastLength = job.startLength;
        job.lastArrival = Clock::now();
        job.clocked = false;
        job.countedLength = job.startLength;
        break;
    case State::Ended:
        // A dropped transfer is forgotten before anyone is told (see tellEnded).
        endedUntold_.push_back(id);
        job.outcome = std::move(outcome);
        anyCompleted_ = anyCompleted_ || job.outcome.completed;
        break;
    }
}

void TransferPool::startQueued() {
    const int limit = connectionLimit();
    while (!queue_.empty() && runningCount() < limit) {
        auto free = std::find(running_.begin(), running_.begin() + limit, 0);
        if (free == running_.begin() + limit) return;
        int connection = static_cast<int>(free - running_.begin());
        TransferId id = queue_.front();
        queue_.pop_front();
        Job& job = jobs_.at(id);
        if (tlsRefused_) {
            moveTo(id, State::Ended, Release::Ended, {false, TransferFailure::NotAsked, kTlsRefusedEarlier});
            continue;
        }
        std::string problem = transport_.start(connection, job.url, *job.sink, job.freshConnection);
        if (!problem.empty()) {
            moveTo(id, State::Ended, Release::Ended, {false, TransferFailure::Final, problem});
            continue;
        }
        job.connection = connection;
        moveTo(id, State::Running, Release::Ended);
    }
}

// The same transfer again, once, on a new connection: the kept one was lost before it began.
bool TransferPool::retriedOnNewConnection(TransferId id, const TransportEnding& ending) {
    Job& job = jobs_.at(id);
    if (!ending.lostKeptConnection || job.replacedLostConnection || job.sink->received() != job.startLength ||
        !job.sink->refusal().empty())
        return false;
    logStep(step::fetchIntoBuffer, "connection lost, trying a new one: " + maskUrl(job.url) + ": " + ending.reason);
    job.replacedLostConnection = true;
    job.freshConnection = true;
    moveTo(id, State::Queued, Release::Again);
    return true;
}

// A new connection turned away while others to the same server work: the server allows no
// more, which is no fault of the file. The run goes on with the connections it has.
bool TransferPool::shrankForFullServer(TransferId id, const TransportEnding& ending) {
    if (!ending.turnedAway || allowed_ <= 1 || !(anyCompleted_ || runningCount() > 1)) return false;
    Job& job = jobs_.at(id);
    moveTo(id, State::Queued, Release::Again);
    allowed_ = std::max(1, std::min(allowed_ - 1, runningCount()));
    if (!refusalLogged_) {
        logStep(step::transferPool, "the server refused another connection (" + ending.reason + "); going on with " +
                std::to_string(allowed_));
        refusalLogged_ = true;
    }
    job.freshConnection = false;
    return true;
}

void TransferPool::ended(int connection, const TransportEnding& ending) {
    TransferId id = running_[connection];
    if (id == 0) return;
    bool failed = ending.failure != TransferFailure::None;
    if (failed && !stop_.requested()) {
        if (retriedOnNewConnection(id, ending) || shrankForFullServer(id, ending)) return;
    }
    if (ending.failure == TransferFailure::TlsRefused) tlsRefused_ = true;
    moveTo(id, State::Ended, Release::Ended, {!failed, ending.failure, failed ? ending.reason : ""});
}

// A transfer's bytes since they were last counted go to its link's rate clock, which starts
// when the first transfer on the link has sent its request.
void TransferPool::countBytes(Job& job, Clock::time_point now) {
    if (!job.clocked) {
        if (!transport_.requestSent(job.connection)) return;
        job.clocked = true;
        job.countedLength = job.startLength;
    }
    std::uint64_t length = job.sink->received();
    auto link = links_.try_emplace(transport_.linkOf(job.connection), std::chrono::milliseconds(config_.rateWindowMs),
                                   now);
    link.first->second.add(length > job.countedLength ? length - job.countedLength : 0, now);
    job.countedLength = length;
}

// The idle clock ends a transfer that receives nothing for a while.
void TransferPool::endIdleJobs(Clock::time_point now) {
    for (auto& [id, job] : jobs_) {
        if (job.state != State::Running) continue;
        std::uint64_t length = job.sink->received();
        if (length != job.lastLength) {
            job.lastLength = length;
            job.lastArrival = now;
        } else if (now - job.lastArrival > std::chrono::milliseconds(config_.idleTimeoutMs)) {
            moveTo(id, State::Ended, Release::CutOff,
                   {false, TransferFailure::LinkBroke, "nothing received for " + durationText(config_.idleTimeoutMs)});
        }
    }
}

// The rate clock ends every transfer of a link that moved too little over the last window, so
// that no server can hold a try much longer than a window after its last good bytes by sending a
// byte now and then, or by stopping.
void TransferPool::endSlowLinks(Clock::time_point now) {
    std::map<int, std::vector<TransferId>> onLink;
    for (auto& [id, job] : jobs_) {
        if (job.state != State::Running) continue;
        countBytes(job, now);
        if (job.clocked) onLink[transport_.linkOf(job.connection)].push_back(id);
    }
    // A link with no transfer that has sent its request starts its clock again with the next.
    for (auto link = links_.begin(); link != links_.end();)
        link = onLink.count(link->first) != 0 ? std::next(link) : links_.erase(link);
    if (config_.minimumBytesPerSecond == 0) return;
    const std::uint64_t leastPerWindow = static_cast<std::uint64_t>(config_.minimumBytesPerSecond) *
                                         static_cast<std::uint64_t>(config_.rateWindowMs) / 1000;
    for (auto& [link, ids] : onLink) {
        RateWindow& clock = links_.at(link);
        if (!clock.full(now)) continue;
        std::uint64_t moved = clock.moved(now);
        if (moved >= leastPerWindow) continue;
        std::string why = "less than " + rateText(config_.minimumBytesPerSecond) + " over " +
                          durationText(config_.rateWindowMs) + " (" + std::to_string(moved) +
                          (moved == 1 ? " byte)" : " bytes)");
        for (TransferId id : ids) moveTo(id, State::Ended, Release::CutOff, {false, TransferFailure::LinkBroke, why});
        links_.erase(link);
    }
}

void TransferPool::endStalledJobs() {
    auto now = Clock::now();
    endIdleJobs(now);
    endSlowLinks(now);
}

// One round: start what may start, let the transport work, collect what ended. False on a stop
// or when the transport fails.
bool TransferPool::driveOnce() {
    if (stop_.requested()) return false;
    startQueued();
    auto onEnded = [this](int connection, const TransportEnding& ending) { ended(connection, ending); };
    for (std::size_t i = 0; i < running_.size(); ++i) {
        if (running_[i] != 0 && !transport_.drive(static_cast<int>(i), onEnded)) return false;
    }
    endStalledJobs();
    tellEnded();
    startQueued();
    return true;
}

void TransferPool::tellEnded() {
    std::vector<TransferId> ended;
    ended.swap(endedUntold_);
    if (!endedListener_) return;
    for (TransferId id : ended) {
        auto job = jobs_.find(id);
        if (job != jobs_.end() && job->second.state == State::Ended) endedListener_(id);
    }
}

TransferId TransferPool::queue(const std::string& url, TransferSink& sink) {
    TransferId id = nextId_++;
    Job job;
    job.url = url;
    job.sink = &sink;
    jobs_.emplace(id, std::move(job));
    queue_.push_back(id);
    return id;
}

TransferOutcome TransferPool::wait(TransferId id) {
    auto place = std::find(queue_.begin(), queue_.end(), id);
    if (place != queue_.end()) {
        queue_.erase(place);
        queue_.push_front(id);
    }
    for (;;) {
        auto job = jobs_.find(id);
        if (job == jobs_.end()) return {false, TransferFailure::Final, "no such transfer"};
        if (job->second.state == State::Ended) return job->second.outcome;
        if (!driveOnce()) {
            if (stop_.requested()) return {};
            return {false, TransferFailure::Final, "the transfers could not be driven"};
        }
        if (job->second.state != State::Ended) transport_.await(kPollMilliseconds);
    }
}

TransferOutcome TransferPool::fetch(const std::string& url, TransferSink& sink) {
    TransferId id = queue(url, sink);
    TransferOutcome outcome = wait(id);
    drop(id);
    return outcome;
}

bool TransferPool::drive(int milliseconds) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (stop_.requested()) return false;
        if (!driveOnce()) return !stop_.requested();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        // The transport's wake() ends this wait, so a stop is seen at once.
        transport_.await(static_cast<int>(std::min<long long>(left, kPollMilliseconds)));
    }
}

void TransferPool::drop(TransferId id) {
    auto job = jobs_.find(id);
    if (job == jobs_.end()) return;
    // Cut off in the middle: the connection is not worth keeping.
    if (job->second.state == State::Running) moveTo(id, State::Ended, Release::CutOff);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
    jobs_.erase(job);
}

void TransferPool::dropAll() {
    while (!jobs_.empty()) drop(jobs_.begin()->first);
    queue_.clear();
    endedUntold_.clear();
}
