// How a transfer ended, in the engine's own terms: no protocol's codes reach past the transport.
#pragma once

#include <string>

enum class TransferFailure {
    None,           // completed
    LinkBroke,      // cut, reset, timed out, refused at connect: worth another try on a new connection
    ResumeRefused,  // the server would not start after the bytes already there: only a try from 0 helps
    Transient,      // the server turned it down for now (a 4xx reply) or sent no listing: worth another try
    ServerFull,     // a new connection was turned away before the transfer began
    TlsRefused,     // the server failed a TLS check: nothing more of this run comes from it
    NotAsked,       // not even asked for, since the server failed a TLS check earlier in the run
    NotThere,       // the server answered that it has no such file (HTTP 404 or 410, FTP 550)
    Final,          // anything else (no such file, a refused block, a stop): another try will not help
};

// Whether the same transfer may well succeed where this try failed.
inline bool worthAnotherTry(TransferFailure failure) {
    return failure == TransferFailure::LinkBroke || failure == TransferFailure::ResumeRefused ||
           failure == TransferFailure::Transient;
}

// Tries of one transfer in all, and the pause before the second; each later pause is longer by as
// much, so that a server that is restarting or briefly overloaded has time to recover.
inline constexpr int TRANSFER_TRIES = 3;
inline constexpr int FIRST_RETRY_PAUSE_MS = 250;

struct TransferOutcome {
    bool completed = false;
    TransferFailure failure = TransferFailure::None;
    // Why it did not complete, the transport's detail included; empty when it completed or was
    // stopped.
    std::string reason;
};
