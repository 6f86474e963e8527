// What libcurl's result codes mean to the program, said once for both transports: which failures
// are the link's rather than the file's, which are a TLS check the server failed and the sentence
// the log gives them, and the progress callback that lets a stop end libcurl's own waits.
// Only the transports include this (and with it libcurl's headers); the seam stays protocol-free.
#pragma once

#include <curl/curl.h>

#include <string>

// The sentence that names a failed TLS check, beginning "TLS: " ("TLS: the server's certificate
// was refused"); nullptr when `code` is no failure of TLS. Any thread.
const char* tlsFailureSentence(CURLcode code);

// Whether `code` says that the server failed a TLS check, so that nothing of this run may come
// from it. Any thread.
bool isTlsFailure(CURLcode code);

// Why a transfer failed, as the log says it: the TLS sentence for a failure of TLS, libcurl's
// own text for any other code. Any thread.
std::string transferFailureText(CURLcode code);

// Whether `code` is a failure of the link rather than of the file, so that the same transfer may
// well succeed on a new connection. Any thread.
bool isBrokenLink(CURLcode code);

// A CURLOPT_XFERINFOFUNCTION whose CURLOPT_XFERINFODATA is the run's `const StopFlag*`: nonzero,
// which makes libcurl abandon the transfer, once a stop is asked for. libcurl waits for some
// replies inside its own calls, where the pool cannot look at the flag, and calls this about once
// a second meanwhile. Update thread.
int stopCallback(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
