// What a base URL's scheme asks of a connection's security, set on a libcurl handle.
//
//   ftp://    clear text: the password of the URL, the listings and the files as they are.
//   ftpes://  explicit TLS: the ordinary FTP port, then AUTH TLS before the login; the control
//             and every data connection encrypted, never falling back to clear text.
//   ftps://   implicit TLS: TLS from the first byte (port 990 by default), data encrypted too.
//
// The server's certificate and host name are checked in every TLS case: nothing here loosens
// libcurl's checks.
#pragma once

#include <curl/curl.h>

#include <string>

#include "source/ftp/shared_ca_store.h"

// Sets on `handle` the TLS options that the scheme of `url` asks for, trusting the CAs of
// `caFile` (a PEM file) or, when it is empty, the system's, and those of `addedCaFile` besides
// ("": none), from `cas` where it can be used.
// Returns the URL to give libcurl for
// `url`: an ftpes:// URL as ftp://, any other URL as it is (libcurl refuses schemes it is not
// allowed). Update thread, before every transfer on `handle`.
//
// The session cache it turns on belongs to `handle`, so `handle` must be the only one that
// uses the connections it opens: on a connection another handle opened it would offer a session
// of its own, and vsftpd refuses such a data connection ("522 SSL connection failed: session
// reuse required", CURLE_PARTIAL_FILE), as measured with libcurl 7.88. Sharing the sessions is
// no way out: vsftpd knows only the sessions of the control connection the data belongs to.
std::string applyTlsOptions(CURL* handle, const std::string& url, const std::string& caFile,
                            const std::string& addedCaFile, SharedCaStore& cas);

// Whether `url` asks for TLS (ftpes:// or ftps://).
bool isTlsUrl(const std::string& url);
