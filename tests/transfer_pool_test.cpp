// The transfer pool against a scripted transport (support/fake_transport.h): where and in which
// order transfers start, what the pool makes of each kind of ending, the idle clock, drops and
// stops. No socket, no protocol; every test runs in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/stop_flag.h"
#include "source/transfer_pool.h"
#include "support/fake_transport.h"
#include "support/temp_dir.h"

namespace {

using namespace fake_tries;
using Clock = std::chrono::steady_clock;

// A day: no transfer in these tests is cut off by the idle clock unless the test says so.
constexpr int kNoIdleCut = 86400000;

const char* failureName(TransferFailure failure) {
    switch (failure) {
    case TransferFailure::None:
        return "None";
    case TransferFailure::LinkBroke:
        return "LinkBroke";
    case TransferFailure::ResumeRefused:
        return "ResumeRefused";
    case TransferFailure::Transient:
        return "Transient";
    case TransferFailure::ServerFull:
        return "ServerFull";
    case TransferFailure::TlsRefused:
        return "TlsRefused";
    case TransferFailure::NotAsked:
        return "NotAsked";
    case TransferFailure::NotThere:
        return "NotThere";
    case TransferFailure::Final:
        return "Final";
    }
    return "?";
}

// An outcome as one string, for messages that show what was expected and what came:
// "completed", "stopped" (not completed, no failure, no reason) or "<failure>: <reason>".
std::string describe(const TransferOutcome& outcome) {
    std::string failure = std::string(failureName(outcome.failure)) + ": " + outcome.reason;
    if (outcome.completed) {
        if (outcome.failure == TransferFailure::None && outcome.reason.empty()) return "completed";
        return "completed, yet " + failure;
    }
    if (outcome.failure == TransferFailure::None && outcome.reason.empty()) return "stopped";
    return failure;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The debug log of one test, read back.
class LogCapture {
public:
    LogCapture() { openLog(dir_ / "debug.log"); }
    ~LogCapture() { closeLog(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return readFile(dir_ / "debug.log"); }

private:
    TempDir dir_;
};

// One transfer of a table: its URL, the tries the fake plays for it, and the outcome expected.
struct Planned {
    std::string url;
    std::vector<FakeTry> tries;
    std::string expected;
};

// Queues every transfer in order, then waits for each in the same order; the sinks are kept in
// `sinks`, one per transfer.
std::vector<std::string> queueAndWait(TransferPool& pool, FakeTransport& fake, const std::vector<Planned>& plan,
                                      std::vector<MemorySink>& sinks) {
    sinks.resize(plan.size());
    std::vector<TransferId> ids;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        fake.script(plan[i].url, plan[i].tries);
        ids.push_back(pool.queue(plan[i].url, sinks[i]));
    }
    std::vector<std::string> outcomes;
    for (TransferId id : ids) outcomes.push_back(describe(pool.wait(id)));
    return outcomes;
}

// --- Order ---------------------------------------------------------------------------------

TEST(TransferPoolOrder, QueueOrderLowestFreeConnectionAndWaitGoesFirst) {
    StopFlag stop;
    FakeTransport fake(2, stop);
    fake.script("a", {ok({"aa"})});            // ends on its first drive
    fake.script("b", {later(3, ok({"b"}))});  // holds connection 1 for a few drives
    fake.script("c", {silentForever()});
    fake.script("d", {silentForever()});
    FakeTry e226 = ok({"ee"});
    e226.ending.reason = "226 Transfer complete";  // a completion has no reason for the caller
    fake.script("e", {e226});
    TransferPool pool(fake, {2, kNoIdleCut}, stop);
    MemorySink sa, sb, sc, sd, se;
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);
    pool.queue("c", sc);
    pool.queue("d", sd);
    TransferId e = pool.queue("e", se);

    EXPECT_EQ(describe(pool.wait(a)), "completed");
    EXPECT_EQ(sa.data, "aa");
    EXPECT_EQ(fake.starts(), "a@0 b@1 c@0")
        << "a and b, first in the queue, on connections 0 and 1; c, next, on the one a freed";

    // e is queued behind d: waited for, it takes the connection b frees before d does.
    EXPECT_EQ(describe(pool.wait(e)), "completed");
    EXPECT_EQ(se.data, "ee");
    EXPECT_EQ(fake.starts(), "a@0 b@1 c@0 e@1 d@1") << "calls: " << fake.events();
    EXPECT_EQ(fake.releases(), "a@0:ended b@1:ended e@1:ended");
    EXPECT_EQ(describe(pool.wait(b)), "completed") << "b ended while the pool waited for e";
    EXPECT_EQ(sb.data, "b");
    EXPECT_EQ(fake.mostBusy(), 2) << "at most, and at last, two connections at once";
    EXPECT_EQ(pool.connectionLimit(), 2);
}

TEST(TransferPoolOrder, AtMostTheConfiguredConnectionsAtOnce) {
    struct Case {
        int configured;
        int connections;  // those the transport has
        const char* starts;
        int mostBusy;
        int transportLimit = std::numeric_limits<int>::max();
    } cases[] = {
        {1, 1, "t1@0 t2@0 t3@0 t4@0 t5@0", 1},
        {2, 2, "t1@0 t2@1 t3@0 t4@1 t5@0", 2},
        {4, 4, "t1@0 t2@1 t3@2 t4@3 t5@0", 4},
        // None configured is one.
        {0, 1, "t1@0 t2@0 t3@0 t4@0 t5@0", 1},
        // A transport that allows fewer at once than the pool has connections (HTTP/1.1 under
        // slots meant for HTTP/2 streams) gets no more.
        {4, 4, "t1@0 t2@1 t3@0 t4@1 t5@0", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("connections configured: " + std::to_string(c.configured));
        StopFlag stop;
        FakeTransport fake(c.connections, stop);
        fake.parallel = c.transportLimit;
        TransferPool pool(fake, {c.configured, kNoIdleCut}, stop);
        std::vector<Planned> plan;
        for (int i = 1; i <= 5; ++i) plan.push_back({"t" + std::to_string(i), {ok({"x", "y"})}, "completed"});
        std::vector<MemorySink> sinks;
        std::vector<std::string> outcomes = queueAndWait(pool, fake, plan, sinks);
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(outcomes[i], "completed") << plan[i].url;
            EXPECT_EQ(sinks[i].data, "xy") << plan[i].url;
        }
        EXPECT_EQ(fake.starts(), c.starts);
        EXPECT_EQ(fake.mostBusy(), c.mostBusy);
        EXPECT_EQ(pool.connectionLimit(), c.mostBusy);
    }
}

TEST(TransferPoolOrder, FetchGoesAheadOfEverythingQueued) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    fake.script("a", {ok({"a"})});
    fake.script("b", {ok({"b"})});
    fake.script("f", {later(2, ok({"ff"}))});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sa, sb, sf;
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);
    EXPECT_EQ(describe(pool.fetch("f", sf)), "completed");
    EXPECT_EQ(sf.data, "ff");
    EXPECT_EQ(fake.starts(), "f@0 a@0") << "f, needed now, goes ahead of a and b, queued before it";
    EXPECT_EQ(describe(pool.wait(b)), "completed");
    EXPECT_EQ(describe(pool.wait(a)), "completed");
    EXPECT_EQ(fake.starts(), "f@0 a@0 b@0");
    EXPECT_EQ(fake.releases(), "f@0:ended a@0:ended b@0:ended");
}

// --- A kept connection lost ------------------------------------------------------------------

TEST(TransferPoolLostConnection, RetriedOnceOnANewConnectionAtTheHeadWhenNothingCame) {
    struct Case {
        const char* name;
        std::vector<FakeTry> tries;
        std::size_t sinkLimit;
        std::string sinkHeld;  // what the sink held before (an earlier try's bytes)
        std::string outcome;
        std::string data;
        std::string starts;
        std::string releases;
        std::string logged;  // the reason in the log line of the retry; empty: no retry logged
    };
    const std::size_t any = std::numeric_limits<std::size_t>::max();
    const Case cases[] = {
        {"lost before any byte, then completes",
         {lost("Failure when receiving data from the peer"), ok({"data"})},
         any,
         "",
         "completed",
         "data",
         "u@0 u@0+ v@0",
         "u@0:again u@0:ended v@0:ended",
         "Failure when receiving data from the peer"},
        {"lost again on the new connection: no third try",
         {lost("first loss"), lost("second loss"), ok({"never"})},
         any,
         "",
         "LinkBroke: second loss",
         "",
         "u@0 u@0+ v@0",
         "u@0:again u@0:ended v@0:ended",
         "first loss"},
        {"bytes came in this try: not retried",
         {lost("cut", {"par"}), ok({"tial"})},
         any,
         "",
         "LinkBroke: cut",
         "par",
         "u@0 v@0",
         "u@0:ended v@0:ended",
         ""},
        {"the sink refused the first block: not retried",
         {lost("lost", {"abc"}), ok({"a"})},
         2,
         "",
         "LinkBroke: more bytes arrived than expected (2)",
         "",
         "u@0 v@0",
         "u@0:ended v@0:ended",
         ""},
        {"the sink held an earlier try's bytes, none came in this one: retried",
         {lost("reset"), ok({"new"})},
         any,
         "old",
         "completed",
         "new",
         "u@0 u@0+ v@0",
         "u@0:again u@0:ended v@0:ended",
         "reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StopFlag stop;
        // One connection, so that the retry's place in the queue shows: ahead of v, queued later.
        FakeTransport fake(1, stop);
        fake.script("u", c.tries);
        fake.script("v", {ok({"v"})});
        TransferPool pool(fake, {1, kNoIdleCut}, stop);
        MemorySink su(c.sinkLimit, c.sinkHeld), sv;
        TransferId u = pool.queue("u", su);
        TransferId v = pool.queue("v", sv);
        EXPECT_EQ(describe(pool.wait(u)), c.outcome);
        EXPECT_EQ(su.data, c.sinkHeld + c.data);
        EXPECT_EQ(describe(pool.wait(v)), "completed");
        EXPECT_EQ(fake.starts(), c.starts) << "calls: " << fake.events();
        EXPECT_EQ(fake.releases(), c.releases);
        const std::string line = "connection lost, trying a new one: u: ";
        EXPECT_EQ(occurrences(log.text(), line), c.logged.empty() ? 0 : 1) << "log: " << log.text();
        if (!c.logged.empty()) {
            EXPECT_EQ(occurrences(log.text(), line + c.logged), 1) << "log: " << log.text();
        }
        EXPECT_EQ(pool.connectionLimit(), 1);
    }
}

TEST(TransferPoolLostConnection, TheLogHidesTheUrlsPassword) {
    LogCapture log;
    StopFlag stop;
    FakeTransport fake(1, stop);
    const std::string url = "ftp://user:secret@host/dir/file.bin";
    fake.script(url, {lost("reset"), ok({"x"})});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sink;
    EXPECT_EQ(describe(pool.wait(pool.queue(url, sink))), "completed");
    std::string text = log.text();
    EXPECT_EQ(occurrences(text, "ftp://user:***@host/dir/file.bin: reset"), 1) << "log: " << text;
    EXPECT_EQ(occurrences(text, "secret"), 0) << "log: " << text;
}

TEST(TransferPoolLostConnection, NotRetriedOnceAStopIsAskedFor) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    FakeTry cut = lost("aborted by the stop");
    cut.stopAtDrive = 1;  // the stop comes while the transport works, before it reports the ending
    fake.script("u", {cut, ok({"x"})});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sink;
    TransferOutcome outcome = pool.wait(pool.queue("u", sink));
    EXPECT_FALSE(outcome.completed) << describe(outcome);
    EXPECT_EQ(fake.starts(), "u@0") << "a transfer lost during a stop is not started again";
    EXPECT_EQ(fake.releases(), "u@0:ended");
}

// --- A server that allows no more connections --------------------------------------------------

TEST(TransferPoolFullServer, ShrinksOnlyWhenAnotherConnectionWorks) {
    struct Case {
        const char* name;
        int connections;
        std::vector<Planned> plan;
        std::string starts;
        int limit;
        int loggedWith;  // the connections the log line says the run goes on with; 0: no line
    };
    const Case cases[] = {
        {"turned away while another transfer runs: goes again, not fresh, on the one left",
         2,
         {{"a", {later(3, ok({"a"}))}, "completed"}, {"b", {turnedAway("421 too many"), ok({"b"})}, "completed"}},
         "a@0 b@1 b@0",
         1,
         1},
        {"turned away alone once another transfer completed",
         2,
         {{"a", {ok({"a"})}, "completed"}, {"b", {turnedAway("421 too many"), ok({"b"})}, "completed"}},
         "a@0 b@1 b@0",
         1,
         1},
        {"a fresh retry of a lost connection, turned away: the next try is not fresh",
         2,
         {{"a", {later(3, ok({"a"}))}, "completed"},
          {"b", {lost("reset"), turnedAway("421 too many"), ok({"b"})}, "completed"}},
         "a@0 b@1 b@1+ b@0",
         1,
         1},
        {"one connection allowed: an ordinary failure",
         1,
         {{"a", {ok({"a"})}, "completed"}, {"b", {turnedAway("421 too many"), ok({"b"})}, "LinkBroke: 421 too many"}},
         "a@0 b@0",
         1,
         0},
        {"nothing working: an ordinary failure",
         2,
         {{"b", {turnedAway("421 too many"), ok({"b"})}, "LinkBroke: 421 too many"}},
         "b@0",
         2,
         0},
        {"every connection turned away: shrinks to one, never below, then fails",
         3,
         {{"a", {turnedAway("421 too many")}, "LinkBroke: 421 too many"},
          {"b", {turnedAway("421 too many")}, "LinkBroke: 421 too many"},
          {"c", {turnedAway("421 too many")}, "LinkBroke: 421 too many"}},
         "a@0 b@1 c@2 b@0 a@0",
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StopFlag stop;
        FakeTransport fake(c.connections, stop);
        TransferPool pool(fake, {c.connections, kNoIdleCut}, stop);
        EXPECT_EQ(pool.connectionLimit(), c.connections) << "before any transfer";
        std::vector<MemorySink> sinks;
        std::vector<std::string> outcomes = queueAndWait(pool, fake, c.plan, sinks);
        for (std::size_t i = 0; i < c.plan.size(); ++i) EXPECT_EQ(outcomes[i], c.plan[i].expected) << c.plan[i].url;
        EXPECT_EQ(fake.starts(), c.starts) << "calls: " << fake.events();
        EXPECT_EQ(pool.connectionLimit(), c.limit);
        EXPECT_LE(fake.mostBusy(), c.connections);
        // Logged once, however often the pool shrank.
        std::string refused = "transferPool: the server refused another connection (421 too many); going on with " +
                              std::to_string(c.loggedWith);
        EXPECT_EQ(occurrences(log.text(), "the server refused another connection"), c.loggedWith > 0 ? 1 : 0)
            << "log: " << log.text();
        if (c.loggedWith > 0) {
            EXPECT_EQ(occurrences(log.text(), refused), 1) << "log: " << log.text();
        }
    }
}

// --- A server that failed a TLS check --------------------------------------------------------

TEST(TransferPoolTls, ARefusalEndsEveryLaterTransferUnasked) {
    StopFlag stop;
    FakeTransport fake(2, stop);
    fake.script("a", {later(3, ok({"a"}))});
    fake.script("b", {fails(TransferFailure::TlsRefused, "TLS: the server's certificate was refused")});
    TransferPool pool(fake, {2, kNoIdleCut}, stop);
    MemorySink sa, sb, sc, sd, se;
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);
    TransferId c = pool.queue("c", sc);
    TransferId d = pool.queue("d", sd);
    const std::string notAsked = "NotAsked: not asked: the server failed a TLS check earlier in this run";

    EXPECT_EQ(describe(pool.wait(a)), "completed") << "a was running when b was refused, and goes on";
    EXPECT_EQ(describe(pool.wait(b)), "TlsRefused: TLS: the server's certificate was refused");
    EXPECT_EQ(describe(pool.wait(c)), notAsked);
    EXPECT_EQ(describe(pool.wait(d)), notAsked);
    // Queued after the refusal: not asked either.
    TransferId e = pool.queue("e", se);
    EXPECT_EQ(describe(pool.wait(e)), notAsked);
    EXPECT_EQ(fake.starts(), "a@0 b@1") << "calls: " << fake.events();
    EXPECT_EQ(fake.releases(), "b@1:ended a@0:ended");
    EXPECT_EQ(sc.data + sd.data + se.data, "");
}

// --- The idle clock ----------------------------------------------------------------------------

TEST(TransferPoolIdle, CutsOffATransferThatReceivesNothingForTheIdleTime) {
    // The idle clock is the wall clock, and a loaded machine (Wine above all) can keep this thread
    // from driving the trickle for tens of milliseconds: the idle time is long against that.
    constexpr int kIdleMs = 200;
    StopFlag stop;
    FakeTransport fake(3, stop);
    fake.script("silent", {silentForever()});
    fake.script("stalls", {later(-1, ok({"ab"}))});  // two bytes, then nothing
    fake.script("trickles", {tricklingForever(3)});  // a byte on every third drive
    TransferPool pool(fake, {3, kIdleMs}, stop);
    MemorySink silentSink, stallsSink, tricklesSink;
    TransferId silent = pool.queue("silent", silentSink);
    TransferId stalls = pool.queue("stalls", stallsSink);
    pool.queue("trickles", tricklesSink);

    Clock::time_point begun = Clock::now();
    TransferOutcome outcome = pool.wait(silent);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    const std::string cut = "LinkBroke: nothing received for " + std::to_string(kIdleMs) + " ms";
    EXPECT_EQ(describe(outcome), cut);
    EXPECT_GE(waited.count(), kIdleMs) << "cut off before the idle time had passed";
    EXPECT_EQ(describe(pool.wait(stalls)), cut);
    EXPECT_EQ(stallsSink.data, "ab");
    EXPECT_EQ(fake.releases(), "silent@0:cutoff stalls@1:cutoff");

    // The trickle has run for longer than the idle time by now, and goes on for as long again.
    ASSERT_TRUE(fake.running("trickles")) << "cut off while it received: " << fake.events();
    std::size_t received = tricklesSink.data.size();
    EXPECT_TRUE(pool.drive(kIdleMs + 5));
    EXPECT_TRUE(fake.running("trickles")) << "cut off while it received: " << fake.events();
    EXPECT_GT(tricklesSink.data.size(), received) << "drive() did not drive it";
    EXPECT_EQ(fake.releases(), "silent@0:cutoff stalls@1:cutoff");
    EXPECT_EQ(fake.starts(), "silent@0 stalls@1 trickles@2");
}

// --- The rate clock -----------------------------------------------------------------------------

TEST(TransferPoolRate, CutsOffATryThatMovesLessThanTheLeastRateInAWindow) {
    constexpr int kWindowMs = 100;
    constexpr int kLeastRate = 10000;  // so 1,000 bytes a window
    const std::string cut = "LinkBroke: less than 10000 bytes/s over 100 ms (";
    struct Case {
        const char* name;
        FakeTry play;
        int leastRate;
        bool cutOff;  // within the first window that moves too little; else it runs on
    };
    const Case cases[] = {
        // A fifth of the least rate never trips the idle clock, yet holds the try no longer than a
        // window.
        {"a trickle below the rate", pacedForever(2000), kLeastRate, true},
        // A good start does not buy a later trickle more than the window it came in.
        {"a fast first window, then a trickle", pacedForever(2000, {std::string(5000, 'x')}), kLeastRate, true},
        // Five times the least rate runs on through window after window.
        {"a flow above the rate", pacedForever(50000), kLeastRate, false},
        // Without a least rate only the idle clock ends a transfer.
        {"a trickle with no least rate", pacedForever(100), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopFlag stop;
        FakeTransport fake(1, stop);
        fake.script("f", {c.play});
        PoolConfig config{1, kNoIdleCut};
        config.minimumBytesPerSecond = c.leastRate;
        config.rateWindowMs = kWindowMs;
        TransferPool pool(fake, config, stop);
        MemorySink sink;
        TransferId id = pool.queue("f", sink);
        if (!c.cutOff) {
            // Three and a half windows, each of which must pass.
            EXPECT_TRUE(pool.drive(3 * kWindowMs + kWindowMs / 2));
            EXPECT_TRUE(fake.running("f")) << "cut off while it moved enough: " << fake.events();
            EXPECT_GT(sink.data.size(), 0u);
            pool.drop(id);
            continue;
        }
        Clock::time_point begun = Clock::now();
        std::string outcome = describe(pool.wait(id));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
        EXPECT_EQ(outcome.substr(0, cut.size()), cut) << outcome;
        EXPECT_GE(waited.count(), kWindowMs) << "cut off before a window had passed";
        EXPECT_EQ(fake.releases(), "f@0:cutoff");
    }
}

// The window slides and starts when the request has gone out, and the streams of one link are
// judged together: a stop after a good start costs one window, not two; a stream that waited for
// its turn is not blamed for the wait; a hundred honest streams that share a slow link are not
// each too slow.
TEST(TransferPoolRate, JudgesWhatALinkMovedOverTheLastWindowSinceItsRequestWentOut) {
    constexpr int kWindowMs = 300;
    constexpr int kLeastRate = 10000;  // so 3,000 bytes a window
    const std::string cut = "LinkBroke: less than 10000 bytes/s over 300 ms (";
    struct Case {
        const char* name;
        std::vector<FakeTry> plays;  // one transfer per connection
        bool oneLink;                // every connection a stream of one link
        bool cutOff;                 // all cut; else all run on
        int withinMs;                // when cut, all of them by then (0: no bound)
    };
    const std::string goodStart(6000, 'x');
    const Case cases[] = {
        // Two windows' worth at once, then nothing: cut one window after those bytes, where a
        // window counted from the start would let the first window pass and cut at the second.
        {"a stop after a good start", {later(-1, ok({goodStart}))}, false, true, kWindowMs * 5 / 3},
        // Its request waits for a window and a half; from then on it flows at twice the rate.
        {"a request that waits for its turn", {sentAfter(kWindowMs * 3 / 2, pacedForever(2 * kLeastRate))}, false,
         false, 0},
        // Four streams of one link, each at 0.4 of the rate: the link moves 1.6 times it.
        {"streams that share a link", std::vector<FakeTry>(4, pacedForever(kLeastRate * 2 / 5)), true, false, 0},
        // The same streams on links of their own: each is too slow.
        {"the same on four links", std::vector<FakeTry>(4, pacedForever(kLeastRate * 2 / 5)), false, true, 0},
        // Four streams at 0.15 of the rate each: the link as a whole is too slow, and all go.
        {"a link too slow for its streams", std::vector<FakeTry>(4, pacedForever(kLeastRate * 3 / 20)), true, true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopFlag stop;
        const int n = static_cast<int>(c.plays.size());
        FakeTransport fake(n, stop);
        if (c.oneLink) fake.links.assign(static_cast<std::size_t>(n), 7);
        std::vector<MemorySink> sinks(c.plays.size());
        PoolConfig config{n, kNoIdleCut};
        config.minimumBytesPerSecond = kLeastRate;
        config.rateWindowMs = kWindowMs;
        TransferPool pool(fake, config, stop);
        std::vector<TransferId> ids;
        Clock::time_point begun = Clock::now();
        for (int i = 0; i < n; ++i) {
            std::string url = "f" + std::to_string(i);
            fake.script(url, {c.plays[static_cast<std::size_t>(i)]});
            ids.push_back(pool.queue(url, sinks[static_cast<std::size_t>(i)]));
        }
        if (!c.cutOff) {
            // Past the wait, three windows and a half, each of which must pass.
            EXPECT_TRUE(pool.drive(kWindowMs * 3 / 2 + 3 * kWindowMs + kWindowMs / 2));
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(fake.running("f" + std::to_string(i))) << "cut off while it moved enough: " << fake.events();
                EXPECT_GT(sinks[static_cast<std::size_t>(i)].data.size(), 0u);
            }
            continue;
        }
        for (TransferId id : ids) {
            std::string outcome = describe(pool.wait(id));
            EXPECT_EQ(outcome.substr(0, cut.size()), cut) << outcome;
        }
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        EXPECT_GE(waited, kWindowMs) << "cut off before a window had passed";
        if (c.withinMs > 0) {
            EXPECT_LT(waited, c.withinMs) << "held past a window after its last bytes";
        }
    }
}

// --- Drops ---------------------------------------------------------------------------------------

TEST(TransferPoolDrop, ADroppedTransferIsCutOffAndForgotten) {
    StopFlag stop;
    FakeTransport fake(2, stop);
    fake.script("q", {ok({"q"})});
    fake.script("a", {silentForever()});
    fake.script("b", {silentForever()});
    TransferPool pool(fake, {2, kNoIdleCut}, stop);
    MemorySink sq, sa, sb, sc, se, sf, sg;
    TransferId q = pool.queue("q", sq);
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);
    TransferId c = pool.queue("c", sc);
    EXPECT_EQ(describe(pool.wait(q)), "completed");
    ASSERT_EQ(fake.starts(), "q@0 a@1 b@0");

    pool.drop(a);  // running
    pool.drop(c);  // queued
    EXPECT_EQ(fake.releases(), "q@0:ended a@1:cutoff");
    EXPECT_FALSE(fake.running("a"));
    EXPECT_EQ(describe(pool.wait(a)), "Final: no such transfer");
    EXPECT_EQ(describe(pool.wait(c)), "Final: no such transfer");
    TransferId e = pool.queue("e", se);
    EXPECT_EQ(describe(pool.wait(e)), "completed");
    EXPECT_EQ(fake.starts(), "q@0 a@1 b@0 e@1") << "the dropped c was started";

    pool.queue("f", sf);  // queued, not started: nothing has driven the pool since
    pool.dropAll();
    EXPECT_EQ(fake.releases(), "q@0:ended a@1:cutoff e@1:ended b@0:cutoff");
    EXPECT_FALSE(fake.running("b"));
    EXPECT_EQ(describe(pool.wait(b)), "Final: no such transfer");
    // The pool goes on after dropAll.
    TransferId g = pool.queue("g", sg);
    EXPECT_EQ(describe(pool.wait(g)), "completed");
    EXPECT_EQ(fake.starts(), "q@0 a@1 b@0 e@1 g@0") << "the dropped f was started";
}

TEST(TransferPoolDrop, TheDestructorCutsOffWhatRuns) {
    StopFlag stop;
    FakeTransport fake(2, stop);  // outlives the pool
    fake.script("q", {ok({"q"})});
    fake.script("a", {silentForever()});
    fake.script("b", {silentForever()});
    MemorySink sq, sa, sb, sc;
    {
        TransferPool pool(fake, {2, kNoIdleCut}, stop);
        TransferId q = pool.queue("q", sq);
        pool.queue("a", sa);
        pool.queue("b", sb);
        pool.queue("c", sc);
        EXPECT_EQ(describe(pool.wait(q)), "completed");
        ASSERT_EQ(fake.starts(), "q@0 a@1 b@0");
    }
    EXPECT_EQ(fake.releases(), "q@0:ended a@1:cutoff b@0:cutoff");
    EXPECT_FALSE(fake.running("a") || fake.running("b"));
    EXPECT_EQ(fake.starts(), "q@0 a@1 b@0") << "c, queued, was started";
}

// --- Stops ---------------------------------------------------------------------------------------

TEST(TransferPoolStop, AStopEndsWaitAndDriveAtOnce) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    FakeTry held = silentForever();
    held.stopAtDrive = 2;
    fake.script("a", {held});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sa, sb;
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);

    EXPECT_EQ(describe(pool.wait(a)), "stopped");
    EXPECT_EQ(fake.drives(), 2) << "the pool drove on after the stop";
    int awaits = fake.awaits();

    Clock::time_point begun = Clock::now();
    EXPECT_EQ(describe(pool.wait(b)), "stopped");
    EXPECT_FALSE(pool.drive(60000));
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(1));
    EXPECT_EQ(fake.drives(), 2) << "the pool drove on after the stop";
    EXPECT_EQ(fake.awaits(), awaits) << "the pool waited after the stop";
    EXPECT_EQ(fake.starts(), "a@0") << "b started after the stop";
}

TEST(TransferPoolStop, DriveReturnsTrueWithoutAStop) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    fake.script("a", {ok({"a"})});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sa;
    TransferId a = pool.queue("a", sa);
    EXPECT_TRUE(pool.drive(2));
    EXPECT_EQ(describe(pool.wait(a)), "completed");
    EXPECT_EQ(sa.data, "a");
}

// What is queued while files ahead are planned must be able to leave before the planning ends:
// one round that starts and drives it without waiting.
TEST(TransferPoolDrive, ForNoTimeStartsAndDrivesOnceWithoutWaiting) {
    StopFlag stop;
    FakeTransport fake(2, stop);
    fake.script("a", {silentForever()});
    fake.script("b", {silentForever()});
    TransferPool pool(fake, {2, kNoIdleCut}, stop);
    MemorySink sa, sb;
    pool.queue("a", sa);
    pool.queue("b", sb);
    EXPECT_TRUE(pool.drive(0));
    EXPECT_EQ(fake.starts(), "a@0 b@1") << "the queued transfers did not start";
    EXPECT_EQ(fake.drives(), 2) << "each running transfer is driven once";
    EXPECT_EQ(fake.awaits(), 0) << "drive(0) waited";
}

// --- A transport that cannot start or drive -------------------------------------------------------

TEST(TransferPoolTransport, AStartRefusedIsAFinalFailureWithTheTransportsReason) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    fake.script("a", {refusedStart("no transfer handle could be made"), ok({"a"})});
    fake.script("b", {ok({"b"})});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sa, sb;
    TransferId a = pool.queue("a", sa);
    TransferId b = pool.queue("b", sb);
    EXPECT_EQ(describe(pool.wait(a)), "Final: no transfer handle could be made");
    EXPECT_EQ(describe(pool.wait(b)), "completed");
    EXPECT_EQ(fake.starts(), "a@0! b@0") << "a tried again, or its connection not given to b";
    EXPECT_EQ(fake.releases(), "b@0:ended") << "a, never started, released";
    EXPECT_EQ(sa.data, "");
}

TEST(TransferPoolTransport, ATransportThatCannotDriveEndsTheWait) {
    StopFlag stop;
    FakeTransport fake(1, stop);
    FakeTry broken;
    broken.driveFails = true;
    fake.script("a", {broken});
    TransferPool pool(fake, {1, kNoIdleCut}, stop);
    MemorySink sa;
    EXPECT_EQ(describe(pool.wait(pool.queue("a", sa))), "Final: the transfers could not be driven");
    EXPECT_EQ(fake.drives(), 1);
}

}  // namespace
