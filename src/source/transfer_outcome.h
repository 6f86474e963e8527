// How a transfer ended, in the engine's own terms: no protocol's codes reach past the transport.
#pragma once

#include <string>

enum class TransferFailure {
    None,           // completed
    LinkBroke,      // cut, reset, timed out, refused at connect: worth another try on a new connection
    ResumeRefused,  // the server would not start after the bytes already there: only a try from 0 helps
    ServerFull,     // a new connection was turned away before the transfer began
    TlsRefused,     // the server failed a TLS check: nothing more of this run comes from it
    NotAsked,       // not even asked for, since the server failed a TLS check earlier in the run
    Final,          // anything else (no such file, a refused block, a stop): another try will not help
};

struct TransferOutcome {
    bool completed = false;
    TransferFailure failure = TransferFailure::None;
    // Why it did not complete, the transport's detail included; empty when it completed or was
    // stopped.
    std::string reason;
};
