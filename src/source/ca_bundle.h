// The CAs a TLS server's certificate is checked against when a PEM file adds some to those
// trusted otherwise: one PEM text holding both. libcurl takes a CA file only in place of its own
// bundle (and Windows' Schannel then trusts that file alone), so a company's CA added to the
// system's is handed over as this text (CURLOPT_CAINFO_BLOB). Any thread.
#pragma once

#include <string>

struct CaBundle {
    std::string pem;
    // "" or why a file could not be read: `pem` then holds what could.
    std::string problem;
};

// The certificates of `baseFile` (a PEM file; "" for the system's store where libcurl has no
// file for it, as on Windows) followed by those of `addedFile`.
CaBundle combineCas(const std::string& baseFile, const std::string& addedFile);

// The certificates of the PEM file `file` alone.
CaBundle readCaFile(const std::string& file);

// Whether `text` holds at least one PEM certificate.
bool holdsPemCertificate(const std::string& text);

// Whether `directory` holds certificates under the names OpenSSL looks them up by, the hash of a
// CA's subject and a number ("5ad8a5d6.0", as c_rehash and update-ca-certificates make them). A
// handshake that is given such a directory in place of the bundle reads the one or two
// certificates its chain needs, not all of the system's (on Debian 145, about a third of a no-op
// run's time when parsed whole). False for "" and for a directory that cannot be read.
bool isHashedCaDirectory(const std::string& directory);
