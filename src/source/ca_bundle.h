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

// Whether `text` holds at least one PEM certificate.
bool holdsPemCertificate(const std::string& text);
