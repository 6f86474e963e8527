// What the transfer pool drives: a protocol that moves one transfer at a time on each of a few
// connections. The pool decides what runs where and when; the transport alone knows how a
// protocol is spoken and what its failures mean. Update thread only, unless a function says
// otherwise.
#pragma once

#include <functional>
#include <limits>
#include <string>

#include "source/transfer_outcome.h"
#include "source/transfer_sink.h"

// How a transfer ended, as the transport saw it; the pool decides from this alone.
struct TransportEnding {
    TransferFailure failure = TransferFailure::None;
    // For the log: the sink's refusal if it refused, else the protocol's reason.
    std::string reason;
    // Failed on a kept connection before any command went through: a server may close an idle
    // connection just as it is reused, and the same transfer on a new one is what it should
    // have been.
    bool lostKeptConnection = false;
    // A new connection was turned away before the transfer began (a server's limit of
    // connections per client): with other connections working, the server is full.
    bool turnedAway = false;
};

// Why the pool takes a transfer off its connection.
enum class Release {
    Ended,   // its ending has been taken: a failed connection is not reused
    Again,   // it goes again (on a new connection): nothing to learn from this one
    CutOff,  // cut off in the middle (idle too long, dropped): the connection is not reused
};

class Transport {
public:
    using Ended = std::function<void(int connection, const TransportEnding& ending)>;

    virtual ~Transport() = default;
    // Starts the transfer of `url` into `sink` on `connection` (0 up to the pool's count), on a
    // new connection when `fresh`. Returns "" or why it could not start.
    virtual std::string start(int connection, const std::string& url, TransferSink& sink, bool fresh) = 0;
    // Lets the transfer on `connection` work; when it ends, `ended` is called before this
    // returns. False when the transport itself failed (logged).
    virtual bool drive(int connection, const Ended& ended) = 0;
    // Takes the transfer off `connection`.
    virtual void release(int connection, Release why) = 0;
    // Waits until a running transfer has something to do or `milliseconds` have passed; wake()
    // ends the wait at once.
    virtual void await(int milliseconds) = 0;
    // How many transfers may run at once now, when the transport knows better than the pool's
    // connections: HTTP/2 carries many streams on one connection, HTTP/1.1 one per connection.
    virtual int parallelLimit() const { return std::numeric_limits<int>::max(); }
    // Whether the transfer on `connection` has sent its request: until then it waits for a
    // connection or a stream of one, which is no slowness of the server, so its rate is not
    // judged yet.
    virtual bool requestSent(int /*connection*/) const { return true; }
    // The link that carries the transfer on `connection`: transfers that share one (streams of one
    // HTTP/2 connection) share its bandwidth, so they are judged by the rate of the link, not each
    // alone. Each connection is a link of its own unless the transport says otherwise.
    virtual int linkOf(int connection) const { return connection; }
};
