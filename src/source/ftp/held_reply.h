// A file's last block held back until the FTP server's final reply for it is there.
//
// libcurl 7.88 waits for that reply with a blocking read as soon as it sees the end of a file's
// data, and the update's one thread serves no other connection meanwhile: across a link, a round
// trip for every file. A paused transfer reads nothing, so libcurl does not see the end until the
// reply has come. The wait lasts at most what the try took to its first byte (a few round
// trips). The control socket is the one the connection's transfer before left (libcurl names it
// only once a transfer is done); had the connection been replaced since, the wait watches some
// other descriptor and either ends at once or runs out of time, which is no worse than not
// waiting (see ReplyWaits). Never over TLS: vsftpd answers only after the client has ended the
// data connection's TLS session.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

// Waits for a final reply that came and that ran out of time, in one run. Some replies come so
// soon after the data that libcurl has read them already, and a wait for them runs out; once
// such waits are more than an eighth of all, the server is taken to be one for which waiting does
// not pay, and no more are waited for in the run.
struct ReplyWaits {
    int answered = 0;
    int timedOut = 0;
    bool pay() const { return timedOut < 3 || timedOut * 8 <= answered; }
};

class HeldReply {
public:
    using Clock = std::chrono::steady_clock;

    bool holding() const { return state_ == State::Holding; }
    // Whether a block was held in this transfer already (one hold a transfer).
    bool used() const { return state_ != State::None; }
    // Holds the block back: the data connection is `dataSocket`, the wait lasts `limit` at most.
    void hold(std::intptr_t dataSocket, Clock::duration limit);
    // Forgets the hold, for the next transfer on the connection.
    void clear();

    // The data connection's socket while its end is still to be seen, else -1: a wait watches it.
    std::intptr_t watchedDataSocket() const { return dataEnded_ ? -1 : dataSocket_; }
    // The control connection became readable: the final reply is there.
    void replyArrived() { replyArrived_ = true; }

    enum class Look { NotHeld, StillHeld, Released };
    // Whether a held block may go now: the reply came, the data connection says it must, or the
    // wait ran out, counted in `waits`. Released once, when the hold ends; NotHeld before a hold
    // and after it.
    Look look(ReplyWaits& waits);

private:
    enum class State { None, Holding, Released };
    bool dataConnectionSettled();

    State state_ = State::None;
    Clock::time_point since_;
    Clock::duration limit_{};
    std::intptr_t dataSocket_ = -1;
    bool dataEnded_ = false;
    bool replyArrived_ = false;
};

// How many files' last blocks have been held back since the program began, for tests that must
// know the hold was exercised. Update thread.
long heldFileEnds();
void countHeldFileEnd();
