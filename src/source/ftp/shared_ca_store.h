// The CAs a TLS server's certificate is checked against, read once for a run and shared by every
// handshake of every connection. Left to itself, libcurl reads the CA bundle anew for each
// handshake where a CA directory is set too (Debian's build sets both), and keeps what it read only
// in a multi handle, of which each connection has its own: with the system's bundle that is about
// 20 ms of CPU for every data connection. Update thread.
#pragma once

#include <curl/curl.h>

#include <string>

class SharedCaStore {
public:
    SharedCaStore() = default;
    ~SharedCaStore();
    SharedCaStore(const SharedCaStore&) = delete;
    SharedCaStore& operator=(const SharedCaStore&) = delete;

    // Makes the handshakes of `handle` trust the CAs of `caFile` (a PEM file) or, when it is
    // empty, the system's (libcurl's built-in directory where it is hashed, else its bundle and
    // directory), and those of `addedCaFile`
    // besides (none when ""), from one store read at the first call. False, with `handle` left as
    // it was, where that cannot be: a TLS library other than OpenSSL (Windows' Schannel reads the
    // system's store itself), or CAs that cannot be read (libcurl then reads them itself and says
    // why the handshake failed).
    bool apply(CURL* handle, const std::string& caFile, const std::string& addedCaFile);

    // For a TLS library that cannot take the store: the PEM text of the same CAs (ca_bundle.h),
    // read at the first call.
    const std::string& combinedPem(CURL* handle, const std::string& caFile, const std::string& addedCaFile);

private:
    void* store_ = nullptr;  // OpenSSL's X509_STORE, one reference of its own
    bool tried_ = false;
    std::string combined_;
    bool combinedRead_ = false;
};
