// Several transfers at once over a few connections, driven from the update's one thread: no
// thread of its own. The walk asks for what it needs in walk order; what it will need next may
// already be on its way. The pool knows no protocol: its transport starts, drives and ends each
// transfer, and reports how it ended. One pool serves one run. Update thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "source/rate_window.h"
#include "source/transfer_outcome.h"
#include "source/transfer_sink.h"
#include "source/transport.h"

using TransferId = std::uint64_t;

struct PoolConfig {
    // Connections used at most (fewer once the server refuses more).
    int connections = 4;
    // How long a transfer may receive nothing before it fails.
    int idleTimeoutMs = 60000;
    // The least a link must move, averaged over the last rateWindowMs, or each try on it is broken
    // like a cut link (LinkBroke: tried again, then an error). The window slides and starts when
    // the request has gone out: a server that trickles a byte now and then never trips the idle
    // clock, and one that stops after a good start is cut one window after its last bytes. The
    // transfers of one link (streams of one HTTP/2 connection) are judged together, by what the
    // link moved. 0: no least rate.
    int minimumBytesPerSecond = 1024;
    int rateWindowMs = 30000;
};

class TransferPool {
public:
    TransferPool(Transport& transport, const PoolConfig& config, const StopFlag& stop);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Queues a transfer of `url` into `sink`, which the caller keeps alive until it has waited
    // for the transfer or dropped it. Transfers start in the order queued, as connections become
    // free.
    TransferId queue(const std::string& url, TransferSink& sink);
    // Moves `id` to the head of the queue and drives every transfer until `id` has ended. A stop
    // ends the wait at once: not completed, empty reason.
    TransferOutcome wait(TransferId id);
    // Queues a transfer at the head, waits for it and forgets it: a transfer needed now.
    TransferOutcome fetch(const std::string& url, TransferSink& sink);
    // Drives every transfer for `milliseconds` (0: one round, no wait); false at once when a stop
    // is asked for.
    bool drive(int milliseconds);
    // Ends the transfer `id`, queued, running or ended, and forgets it.
    void drop(TransferId id);
    // Ends and forgets every transfer.
    void dropAll();
    // The connections the run may use now: the configured number, or fewer once the server has
    // refused more or the transport allows fewer.
    int connectionLimit() const { return std::min(allowed_, transport_.parallelLimit()); }
    // Told of each transfer that ended by itself (completed or failed, not dropped), once, at the
    // end of the round of driving in which it ended; it may queue more, which start in the same
    // round. One listener at a time; none: nobody is told.
    using EndedListener = std::function<void(TransferId id)>;
    void onEnded(EndedListener listener) { endedListener_ = std::move(listener); }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { Queued, Running, Ended };
    struct Job {
        std::string url;
        TransferSink* sink = nullptr;
        State state = State::Queued;
        int connection = -1;
        bool freshConnection = false;
        bool replacedLostConnection = false;
        std::uint64_t startLength = 0;  // what the sink held when this try began
        std::uint64_t lastLength = 0;   // what it held at the last look of the idle clock
        Clock::time_point lastArrival;
        bool clocked = false;            // its request has gone out: its bytes count for its link
        std::uint64_t countedLength = 0;  // what it held when its bytes were last counted
        TransferOutcome outcome;
    };

    void moveTo(TransferId id, State next, Release why, TransferOutcome outcome = {});
    void startQueued();
    void ended(int connection, const TransportEnding& ending);
    bool retriedOnNewConnection(TransferId id, const TransportEnding& ending);
    bool shrankForFullServer(TransferId id, const TransportEnding& ending);
    void countBytes(Job& job, Clock::time_point now);
    void endIdleJobs(Clock::time_point now);
    void endSlowLinks(Clock::time_point now);
    void endStalledJobs();
    bool driveOnce();
    int runningCount() const;
    void tellEnded();

    Transport& transport_;
    const PoolConfig config_;
    const StopFlag& stop_;
    std::map<TransferId, Job> jobs_;
    std::deque<TransferId> queue_;
    std::vector<TransferId> running_;  // by connection; 0: free
    // The rate clock of each link that carries a transfer whose request has gone out.
    std::map<int, RateWindow> links_;
    TransferId nextId_ = 1;
    int allowed_;
    bool refusalLogged_ = false;
    bool anyCompleted_ = false;
    // A server that failed a TLS check is not asked again in the run, so its failure is logged
    // once and nothing more comes from it.
    bool tlsRefused_ = false;
    EndedListener endedListener_;
    std::vector<TransferId> endedUntold_;
};
