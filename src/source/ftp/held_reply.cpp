#include "source/ftp/held_reply.h"

namespace {
// A probe for tests, counted over the program's life rather than a run's.
long heldBlocks = 0;
}  // namespace

void HeldReply::hold(std::intptr_t dataSocket, Clock::duration limit) {
    state_ = State::Holding;
    replyArrived_ = false;
    dataSocket_ = dataSocket;
    dataEnded_ = false;
    since_ = Clock::now();
    limit_ = limit;
}

void HeldReply::clear() {
    state_ = State::None;
    replyArrived_ = false;
}

// Whether the held block may go because of what the data connection holds. Once the server has
// ended it, the client ends its sending too: vsftpd sends the final reply only once the client
// has, which libcurl would do only on its way into the blocking wait. Its reading stays as it
// was, so that libcurl still reads the end there (Winsock fails every read of a socket shut down
// both ways, and libcurl would take the file for cut). Bytes past the listed size, or a broken
// connection, are for libcurl to find and report at once.
bool HeldReply::dataConnectionSettled() {
    if (dataEnded_) return false;
    switch (platform::peekSocket(dataSocket_)) {
    case platform::SocketHolds::End:
        dataEnded_ = true;
        platform::endSending(dataSocket_);
        return false;
    case platform::SocketHolds::Nothing:
        return false;
    case platform::SocketHolds::Bytes:
    case platform::SocketHolds::Error:
        break;
    }
    return true;
}

HeldReply::Look HeldReply::look(ReplyWaits& waits) {
    if (state_ != State::Holding) return Look::NotHeld;
    bool due = dataConnectionSettled() || replyArrived_;
    bool late = Clock::now() - since_ > limit_;
    if (!due && !late) return Look::StillHeld;
    if (!due) ++waits.timedOut;
    if (replyArrived_) ++waits.answered;
    state_ = State::Released;
    return Look::Released;
}

long heldFileEnds() {
    return heldBlocks;
}

void countHeldFileEnd() {
    ++heldBlocks;
}
