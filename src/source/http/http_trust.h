// Which CAs an HTTPS server's certificate is checked against, chosen once for a run and set on
// every transfer's handle. Update thread.
//
//   the system's alone             libcurl's CA directory where it is hashed (isHashedCaDirectory),
//                                  else its bundle
//   the system's and bin/ca.pem    the same directory and bin/ca.pem's certificates as a text
//                                  read once; without such a directory, one text of the bundle
//                                  and bin/ca.pem (libcurl takes a CA file only in place of its
//                                  bundle, and Windows' Schannel trusts such a file alone)
//   a CA file of the tests         that file, beside libcurl's directory as before
//
// A handshake given the directory reads the one or two certificates its chain needs; given the
// bundle it parses every certificate of it, for every connection (libcurl keeps no parsed store
// when a directory is set too, as Debian's build sets one).
#pragma once

#include <curl/curl.h>

#include <string>

// What the handles are given: a CA directory ("": libcurl's own setting), a CA file ("": none)
// and, when `useBlob`, a PEM text in place of a file.
struct TrustChoice {
    std::string directory;
    std::string file;
    std::string blob;
    bool useBlob = false;
};

// The choice for `caFile` and `addedCaFile` (as HttpTrust takes them) where libcurl's built-in
// bundle is `systemFile` and its directory `systemDirectory` ("" for none); reads the PEM files
// the choice hands over as text.
TrustChoice chooseTrust(const std::string& caFile, const std::string& addedCaFile, const std::string& systemFile,
                        const std::string& systemDirectory);

class HttpTrust {
public:
    // `caFile`: the PEM file trusted in place of the system's CAs ("": the system's);
    // `addedCaFile`: a PEM file of CAs trusted besides them ("": none).
    HttpTrust(std::string caFile, std::string addedCaFile);

    // Sets CURLOPT_CAINFO, CURLOPT_CAPATH and CURLOPT_CAINFO_BLOB on `handle`, every one of them,
    // since the handle outlives a run and must not keep what an earlier run set. The files are
    // read at the first call; what cannot be read is left out, and the handshake then says
    // which server it refused.
    void apply(CURL* handle);

private:
    std::string caFile_;
    std::string addedCaFile_;
    bool chosen_ = false;
    TrustChoice choice_;
};
