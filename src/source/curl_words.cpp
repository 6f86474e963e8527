#include "source/curl_words.h"

#include "base/stop_flag.h"

const char* tlsFailureSentence(CURLcode code) {
    switch (code) {
    case CURLE_USE_SSL_FAILED:  // FTP only: a server that does not answer AUTH TLS
        return "TLS: the server offers no TLS, and clear text is not allowed";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "TLS: the server's certificate was refused";
    case CURLE_SSL_ISSUER_ERROR:
        return "TLS: the server's certificate has the wrong issuer";
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS: the handshake with the server failed";
    case CURLE_SSL_CIPHER:
        return "TLS: no cipher in common with the server";
    case CURLE_SSL_CACERT_BADFILE:
        return "TLS: the trusted CA certificates cannot be read";
    default:
        return nullptr;
    }
}

bool isTlsFailure(CURLcode code) {
    return tlsFailureSentence(code) != nullptr;
}

std::string transferFailureText(CURLcode code) {
    const char* sentence = tlsFailureSentence(code);
    return sentence != nullptr ? sentence : curl_easy_strerror(code);
}

bool isBrokenLink(CURLcode code) {
    switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_ACCEPT_TIMEOUT:     // FTP only
    case CURLE_FTP_COULDNT_USE_REST:   // FTP only: the next try starts from the first byte
    case CURLE_HTTP2:                  // HTTP only: the connection's framing broke
    case CURLE_HTTP2_STREAM:           // HTTP only: one stream of it was reset
        return true;
    default:
        return false;
    }
}

int stopCallback(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const StopFlag*>(stop)->requested() ? 1 : 0;
}
