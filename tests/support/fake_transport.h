// A scripted transport for tests of the transfer pool: no protocol, no socket. Each URL is given
// the tries it plays, in order (the last one repeats once they are used up; a URL given none
// completes at once with no bytes). A try writes its blocks into the sink, one per drive, may then
// stay silent, trickle or flow at a rate paced by the clock, and ends with its TransportEnding,
// calling `ended` inside drive() as a transport does. A block the sink refuses ends the try at once
// with the sink's refusal for its reason (the try's failure and flags kept; Final if it had none).
//
//   using namespace fake_tries;
//   StopFlag stop;
//   FakeTransport fake(2, stop);
//   fake.script("a", {lost("reset"), ok({"abc"})});
//   TransferPool pool(fake, {2, 60000}, stop);
//   ... pool.wait(pool.queue("a", sink)) ...
//   EXPECT_EQ(fake.starts(), "a@0 a@0+");
//
// Every call is recorded. starts() lists the start() calls as "url@connection", with "+" when
// asked for a new connection and "!" when the try refused to start; releases() lists the
// release() calls as "url@connection:ended|again|cutoff". Calls a transport would not expect (a
// start on a busy connection, a drive or release of a free one, a drive after the transfer has
// ended, a connection out of range) are collected in misuse(), and the fake's destructor fails
// the test if there were any.
//
// A pool that never lets a transfer end would loop for ever: after 2 s or 2,000,000 waits the fake
// asks for a stop on the pool's own flag, so that the pool's loops end, and fails the test. A pool
// that goes on even then gets an exception out of its next calls of the fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_flag.h"
#include "source/transport.h"

// One try of a transfer, as the fake plays it.
struct FakeTry {
    std::string startProblem;         // start() returns this, and the try never runs
    std::vector<std::string> blocks;  // written into the sink, one per drive
    int silentDrives = 0;             // then this many drives with nothing at all; -1: for ever
    int trickleEvery = 0;             // then one byte on every nth drive, for ever (0: none)
    int bytesPerSecond = 0;           // then bytes at this rate by the clock, for ever (0: none)
    int stopAtDrive = 0;              // asks for a stop on this drive (1: the first) and goes on
    int requestAfterMs = 0;           // its request goes out this long after its start; nothing before
    bool driveFails = false;          // drive() returns false, as when the transport itself fails
    TransportEnding ending;           // how it ends, after its blocks and its silence
};

// Tries for the tables of the tests (`using namespace fake_tries;`).
namespace fake_tries {
FakeTry ok(std::vector<std::string> blocks = {});
FakeTry fails(TransferFailure failure, std::string reason, std::vector<std::string> blocks = {});
// A kept connection lost before any command went through (after `blocks`, if any).
FakeTry lost(std::string reason, std::vector<std::string> blocks = {});
// A new connection turned away before the transfer began.
FakeTry turnedAway(std::string reason);
// `then`, after `drives` drives of silence.
FakeTry later(int drives, FakeTry then);
FakeTry silentForever();
// One byte on every `nthDrive`th drive, for ever.
FakeTry tricklingForever(int nthDrive);
// After `blocks`, on each drive as many bytes as keep it at `bytesPerSecond` since its first
// paced drive, however often it is driven; for ever.
FakeTry pacedForever(int bytesPerSecond, std::vector<std::string> blocks = {});
FakeTry refusedStart(std::string problem);
// `then`, its request sent only `milliseconds` after its start (waiting for a stream, say).
FakeTry sentAfter(int milliseconds, FakeTry then);
}  // namespace fake_tries

// A sink in memory that refuses a block past `limit` bytes, as TransferBuffer does.
class MemorySink : public TransferSink {
public:
    explicit MemorySink(std::size_t limit = std::numeric_limits<std::size_t>::max(), std::string already = "")
        : data(std::move(already)), limit_(limit) {}
    bool write(const char* bytes, std::size_t count) override;
    std::uint64_t received() const override { return data.size(); }
    const std::string& refusal() const override { return refusal_; }

    std::string data;

private:
    std::size_t limit_;
    std::string refusal_;
};

class FakeTransport : public Transport {
public:
    // `connections`: the connections a pool may use (0 up to connections - 1). `stop`: the pool's
    // stop flag, raised by a try's stopAtDrive and by the guard against endless loops.
    FakeTransport(int connections, StopFlag& stop);
    ~FakeTransport() override;

    void script(const std::string& url, std::vector<FakeTry> tries);

    std::string start(int connection, const std::string& url, TransferSink& sink, bool fresh) override;
    bool drive(int connection, const Ended& ended) override;
    void release(int connection, Release why) override;
    void await(int milliseconds) override;
    int parallelLimit() const override { return parallel; }
    bool requestSent(int connection) const override;
    int linkOf(int connection) const override;
    // The link of each connection (linkOf): links[connection] where given, else the connection.
    std::vector<int> links;
    // What parallelLimit() says; a test may change it at any time.
    int parallel = std::numeric_limits<int>::max();

    // The calls so far, in order, as described at the top.
    std::string starts() const;
    std::string releases() const;
    // Everything in order: "start url@connection", "end url@connection", "release url@connection:why".
    std::string events() const;
    // How often the transfers on every connection were driven, and how often the pool waited.
    int drives() const { return drives_; }
    int awaits() const { return awaits_; }
    // The most connections that had a transfer at the same time.
    int mostBusy() const { return mostBusy_; }
    // Whether `url` is on a connection now (started, not yet released).
    bool running(const std::string& url) const;
    std::string misuse() const { return misuse_; }
    bool tripped() const { return tripped_; }

private:
    struct Connection {
        bool busy = false;
        bool ended = false;
        std::string url;
        TransferSink* sink = nullptr;
        FakeTry play;
        int drives = 0;
        std::chrono::steady_clock::time_point startedAt{};
        std::chrono::steady_clock::time_point pacedSince{};
        std::uint64_t paced = 0;  // bytes written at the paced rate
    };
    struct Event {
        char kind;  // 's' start, 'e' end, 'r' release
        std::string text;
    };

    bool inRange(int connection, const char* call);
    void note(const std::string& problem);
    void guard();
    void end(int connection, TransportEnding ending, const Ended& ended);
    std::string joined(char kind) const;

    const int connections_;
    StopFlag& stop_;
    const std::chrono::steady_clock::time_point made_;
    std::map<std::string, std::vector<FakeTry>> scripts_;
    std::map<std::string, std::size_t> triesStarted_;
    std::vector<Connection> on_;
    std::vector<Event> events_;
    int drives_ = 0;
    int awaits_ = 0;
    int mostBusy_ = 0;
    std::string misuse_;
    bool tripped_ = false;
    int callsSinceTripped_ = 0;
};
