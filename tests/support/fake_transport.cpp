/*
 * Plays scripted tries in place of network transfers and records what the pool does with them.
 * start() puts the next try of a URL on a connection, drive() moves it on by one step, end()
 * reports its ending to the pool and release() clears the connection for another start. Wrong
 * calls are gathered as text in `misuse_`, and guard(), run by drive() and await(), raises the
 * shared stop flag when a pool loops too long; the destructor turns either into a test failure.
 * The functions in `fake_tries` only fill in the fields that drive() and start() read.
 */
#include "support/fake_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace {

// The guard against a pool that never ends a transfer.
constexpr auto kLongest = std::chrono::seconds(2);
// High enough for a spinning wait: where a short sleep returns at once (Wine), 15 ms of idle clock
// take tens of thousands of waits.
constexpr int kMostAwaits = 2000000;

const char* releaseName(Release why) {
    switch (why) {
    case Release::Ended:
        return "ended";
    case Release::Again:
        return "again";
    case Release::CutOff:
        return "cutoff";
    }
    return "?";
}

}  // namespace

namespace fake_tries {

FakeTry ok(std::vector<std::string> blocks) {
    FakeTry t;
    t.blocks = std::move(blocks);
    return t;
}

FakeTry fails(TransferFailure failure, std::string reason, std::vector<std::string> blocks) {
    FakeTry t;
    t.blocks = std::move(blocks);
    t.ending.failure = failure;
    t.ending.reason = std::move(reason);
    return t;
}

FakeTry lost(std::string reason, std::vector<std::string> blocks) {
    FakeTry t = fails(TransferFailure::LinkBroke, std::move(reason), std::move(blocks));
    t.ending.lostKeptConnection = true;
    return t;
}

FakeTry turnedAway(std::string reason) {
    FakeTry t = fails(TransferFailure::LinkBroke, std::move(reason));
    t.ending.turnedAway = true;
    return t;
}

// The silence comes after the blocks: later(2, ok({"a"})) writes on drive 1, is silent on drives 2
// and 3 and ends on drive 4.
FakeTry later(int drives, FakeTry then) {
    then.silentDrives = drives;
    return then;
}

// A negative count never runs out, so only a release gets the connection back.
FakeTry silentForever() {
    FakeTry t;
    t.silentDrives = -1;
    return t;
}

FakeTry tricklingForever(int nthDrive) {
    FakeTry t;
    t.trickleEvery = nthDrive;
    return t;
}

FakeTry pacedForever(int bytesPerSecond, std::vector<std::string> blocks) {
    FakeTry t;
    t.blocks = std::move(blocks);
    t.bytesPerSecond = bytesPerSecond;
    return t;
}

FakeTry sentAfter(int milliseconds, FakeTry then) {
    then.requestAfterMs = milliseconds;
    return then;
}

FakeTry refusedStart(std::string problem) {
    FakeTry t;
    t.startProblem = std::move(problem);
    return t;
}

}  // namespace fake_tries

bool MemorySink::write(const char* bytes, std::size_t count) {
    // What `data` held at the start counts too, and a refused block is left out whole: with a
    // limit of 10 and 8 bytes held, a block of 2 fits, and one of 3 is refused with `data` still
    // at 8.
    if (data.size() + count > limit_) {
        refusal_ = "more bytes arrived than expected (" + std::to_string(limit_) + ")";
        return false;
    }
    data.append(bytes, count);
    return true;
}

FakeTransport::FakeTransport(int connections, StopFlag& stop)
    : connections_(connections), stop_(stop), made_(std::chrono::steady_clock::now()),
      on_(static_cast<std::size_t>(std::max(0, connections))) {}

FakeTransport::~FakeTransport() {
    EXPECT_EQ(misuse_, "") << "the pool called the transport as no transport expects";
    EXPECT_FALSE(tripped_) << "the pool was still looping after " << awaits_ << " waits and " << drives_
                           << " drives; the fake asked for a stop. Calls: " << events();
}

// Replaces the tries but not the count of those started: a URL scripted anew after two starts goes
// on with the third try of the new list, or its last if it is shorter.
void FakeTransport::script(const std::string& url, std::vector<FakeTry> tries) {
    scripts_[url] = std::move(tries);
}

void FakeTransport::note(const std::string& problem) {
    if (!misuse_.empty()) misuse_ += "; ";
    misuse_ += problem;
}

bool FakeTransport::inRange(int connection, const char* call) {
    if (connection >= 0 && connection < connections_) return true;
    note(std::string(call) + " on connection " + std::to_string(connection) + " of " + std::to_string(connections_));
    return false;
}

// The time runs from the construction of the fake, not from the first call. Once tripped, 1000
// further calls are let through so that the pool can notice the flag; the next one throws.
void FakeTransport::guard() {
    if (tripped_) {
        if (++callsSinceTripped_ > 1000) throw std::runtime_error("the pool goes on driving after a stop: " + events());
        return;
    }
    if (awaits_ > kMostAwaits || std::chrono::steady_clock::now() - made_ > kLongest) {
        tripped_ = true;
        stop_.request();
    }
}

std::string FakeTransport::start(int connection, const std::string& url, TransferSink& sink, bool fresh) {
    if (!inRange(connection, "start")) return "no such connection";
    Connection& c = on_[static_cast<std::size_t>(connection)];
    if (c.busy) {
        note("start of " + url + " on connection " + std::to_string(connection) + ", busy with " + c.url);
        return "connection busy";
    }
    FakeTry play;
    auto script = scripts_.find(url);
    if (script != scripts_.end() && !script->second.empty()) {
        // With two tries the starts play index 0, 1, 1 and so on. A try that refuses to start uses
        // up its turn as well.
        std::size_t n = triesStarted_[url]++;
        play = script->second[std::min(n, script->second.size() - 1)];
    }
    std::string name = url + "@" + std::to_string(connection);
    // The connection stays free after a refusal, so a release of it would be noted as misuse.
    if (!play.startProblem.empty()) {
        events_.push_back({'s', name + "!"});
        return play.startProblem;
    }
    events_.push_back({'s', name + (fresh ? "+" : "")});
    c.busy = true;
    c.ended = false;
    c.url = url;
    // Only the pointer is kept: the sink must live until the connection is released.
    c.sink = &sink;
    c.play = std::move(play);
    c.drives = 0;
    c.startedAt = std::chrono::steady_clock::now();
    // A transfer that has ended still counts as busy here until it is released.
    int busy = static_cast<int>(std::count_if(on_.begin(), on_.end(), [](const Connection& x) { return x.busy; }));
    mostBusy_ = std::max(mostBusy_, busy);
    return "";
}

// `ending` is a copy because callers pass the one inside `c.play`, which a release from within
// `ended` wipes.
void FakeTransport::end(int connection, TransportEnding ending, const Ended& ended) {
    Connection& c = on_[static_cast<std::size_t>(connection)];
    c.ended = true;
    events_.push_back({'e', "end " + c.url + "@" + std::to_string(connection)});
    // The pool usually releases the connection from inside `ended`: nothing of `c` is used after.
    ended(connection, ending);
}

// Returns false only for a try with `driveFails`; misuse is noted and answered with true, so that
// the pool carries on and the destructor reports it.
bool FakeTransport::drive(int connection, const Ended& ended) {
    guard();
    if (!inRange(connection, "drive")) return true;
    Connection& c = on_[static_cast<std::size_t>(connection)];
    if (!c.busy || c.ended) {
        note(std::string("drive of ") + (c.busy ? "the ended transfer " + c.url + " on" : "the free") +
             " connection " + std::to_string(connection));
        return true;
    }
    ++drives_;
    // A drive before the request is out counts in `drives_` but not in `c.drives`, so blocks and
    // silence are counted from the first drive after it.
    if (!requestSent(connection)) return true;
    int step = c.drives++;
    const FakeTry& play = c.play;
    // `c.drives` has just been raised, so the first drive is 1 here while `step` is 0; a
    // `stopAtDrive` of 0 never matches.
    if (play.stopAtDrive == c.drives) stop_.request();
    // Comes before the blocks: nothing is written and `ended` is not called.
    if (play.driveFails) return false;
    // A block refused ends the transfer at once, with the sink's refusal for its reason (and a
    // failure, should the script have ended it well).
    auto refused = [&]() {
        TransportEnding ending = play.ending;
        if (ending.failure == TransferFailure::None) ending.failure = TransferFailure::Final;
        ending.reason = c.sink->refusal();
        end(connection, ending, ended);
    };
    std::size_t blocks = play.blocks.size();
    if (static_cast<std::size_t>(step) < blocks) {
        const std::string& block = play.blocks[static_cast<std::size_t>(step)];
        if (!c.sink->write(block.data(), block.size())) {
            refused();
            return true;
        }
        // With nothing to follow, the last block and the ending share a drive: two blocks end on
        // drive 2. A try without blocks ends at the bottom of this method, on drive 1.
        if (static_cast<std::size_t>(step) + 1 == blocks && play.silentDrives == 0 && play.trickleEvery == 0 &&
            play.bytesPerSecond == 0)
            end(connection, play.ending, ended);
        return true;
    }
    // Pacing goes before trickling, and both before silence: a try with a rate set never reaches
    // the code below.
    if (play.bytesPerSecond > 0) {
        auto now = std::chrono::steady_clock::now();
        // The first paced drive only starts the clock, so next to nothing is due on it.
        if (static_cast<std::size_t>(step) == blocks) c.pacedSince = now;
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - c.pacedSince).count();
        // Worked out from the whole time rather than drive by drive, so that rounding does not add
        // up: at 1000 bytes a second, 2 bytes are due after 2500 microseconds and 5 after 5000,
        // which makes the second write 3 bytes.
        auto due = static_cast<std::uint64_t>(micros) * static_cast<std::uint64_t>(play.bytesPerSecond) / 1000000;
        if (due > c.paced) {
            std::string bytes(due - c.paced, '.');
            c.paced = due;
            if (!c.sink->write(bytes.data(), bytes.size())) refused();
        }
        return true;
    }
    if (play.trickleEvery > 0) {
        // Counted from the end of the blocks: with one block and `trickleEvery` 3, the first byte
        // comes on drive 4.
        if ((step + 1 - static_cast<int>(blocks)) % play.trickleEvery == 0 && !c.sink->write(".", 1)) refused();
        return true;
    }
    int afterBlocks = step - static_cast<int>(blocks);
    if (play.silentDrives < 0 || afterBlocks < play.silentDrives) return true;
    end(connection, play.ending, ended);
    return true;
}

// Releasing a transfer that has not ended is allowed; only a free connection is noted.
void FakeTransport::release(int connection, Release why) {
    if (!inRange(connection, "release")) return;
    Connection& c = on_[static_cast<std::size_t>(connection)];
    if (!c.busy) {
        note(std::string("release (") + releaseName(why) + ") of the free connection " + std::to_string(connection));
        return;
    }
    events_.push_back({'r', c.url + "@" + std::to_string(connection) + ":" + releaseName(why)});
    // Clears `paced` as well, which start() does not reset; left over, it would hold back the
    // bytes of the next paced try.
    c = Connection{};
}

// The length asked for matters only as positive or not: any positive wait takes about 50
// microseconds, and the others return at once but still count towards the guard.
void FakeTransport::await(int milliseconds) {
    ++awaits_;
    guard();
    if (milliseconds <= 0) return;
    // Time must pass for the idle clock, but a test is not to sleep for as long as it is told. A
    // sleep this short may come back at once (Windows' sleeps under Wine do), so the wait is held
    // to the time itself: without it the waits a scene allows would be gone long before the
    // scene's time had passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// True for a free or unknown connection, which has no request to wait for. The range is checked
// here because inRange() would record misuse, which a const method cannot.
bool FakeTransport::requestSent(int connection) const {
    if (connection < 0 || connection >= connections_) return true;
    const Connection& c = on_[static_cast<std::size_t>(connection)];
    return !c.busy || std::chrono::steady_clock::now() - c.startedAt >= std::chrono::milliseconds(c.play.requestAfterMs);
}

// A negative number becomes a huge index in the cast and so falls through to the connection
// itself.
int FakeTransport::linkOf(int connection) const {
    return static_cast<std::size_t>(connection) < links.size() ? links[static_cast<std::size_t>(connection)] : connection;
}

bool FakeTransport::running(const std::string& url) const {
    return std::any_of(on_.begin(), on_.end(), [&](const Connection& c) { return c.busy && c.url == url; });
}

// Kind 0 takes every event and puts the words "start" and "release" in front; the text of an 'e'
// event already carries its "end".
std::string FakeTransport::joined(char kind) const {
    std::string text;
    for (const Event& e : events_) {
        if (kind != 0 && e.kind != kind) continue;
        if (!text.empty()) text += ' ';
        if (kind == 0 && e.kind == 's') text += "start ";
        if (kind == 0 && e.kind == 'r') text += "release ";
        text += e.text;
    }
    return text;
}

std::string FakeTransport::starts() const {
    return joined('s');
}

std::string FakeTransport::releases() const {
    return joined('r');
}

std::string FakeTransport::events() const {
    return joined(0);
}
