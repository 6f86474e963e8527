#include "update/transfer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/debug_log.h"
#include "update/update_channel.h"
#include "update/url.h"
#include "update/worker.h"

namespace {

// How often a waiting transfer looks at the stop flag and the idle clock. Short waits also keep
// libcurl from sitting in a one-second poll when a reused connection's reply is already there.
constexpr int kPollMilliseconds = 5;
// libcurl hands over up to this many bytes per call: fewer calls, fewer progress notices.
constexpr long kReceiveChunk = 128 * 1024;

std::mutex multiMutex;
CURLM* multiHandle = nullptr;
int idleTimeoutMs = 60000;
// Set by a failed transfer, read by the next; update thread only. libcurl keeps a control
// connection after most failed commands, but a server that answered one command with several
// replies (pyftpdlib does so for an over-long line) has left it out of step, and every later
// transfer on it would read another command's reply.
bool freshConnectionNext = false;
// The server's directory after login, as libcurl read it from the reply to PWD; empty until a
// transfer has seen it. Update thread only; forgotten at the start of every run.
std::string entryPath;

CURLM* transferMulti() {
    std::lock_guard lock(multiMutex);
    if (multiHandle == nullptr) {
        multiHandle = curl_multi_init();
        // The update uses one connection at a time; keeping no more also closes the one that a
        // fresh connection has replaced.
        if (multiHandle != nullptr) curl_multi_setopt(multiHandle, CURLMOPT_MAXCONNECTS, 1L);
    }
    return multiHandle;
}

struct Outcome {
    bool completed = false;
    CURLcode code = CURLE_OK;
    std::string reason;
};

std::string durationText(int milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

// Drives the transfer that is attached to `multi` until it ends, a stop is asked for, or nothing
// arrives for the idle time-out.
Outcome driveTransfer(CURLM* multi, const TransferBuffer& buffer) {
    using Clock = std::chrono::steady_clock;
    auto lastArrival = Clock::now();
    std::uint64_t lastLength = buffer.length;
    for (;;) {
        if (stopRequested()) return {false, CURLE_ABORTED_BY_CALLBACK, {}};
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return {false, CURLE_FAILED_INIT, curl_multi_strerror(mc)};
        if (running == 0) break;
        auto now = Clock::now();
        if (buffer.length != lastLength) {
            lastLength = buffer.length;
            lastArrival = now;
        } else if (now - lastArrival > std::chrono::milliseconds(idleTimeoutMs)) {
            return {false, CURLE_OPERATION_TIMEDOUT, "nothing received for " + durationText(idleTimeoutMs)};
        }
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode result = message->data.result;
        if (result == CURLE_OK) return {true, result, {}};
        return {false, result, curl_easy_strerror(result)};
    }
    return {false, CURLE_FAILED_INIT, "the transfer ended without a result"};
}

// libcurl waits for some replies inside curl_multi_perform, where driveTransfer cannot look at the
// stop flag: up to 60 s for the reply after a file's data, or for the answer to QUIT. It calls
// this about once a second meanwhile, so a stop ends such a wait too.
int stopCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stopRequested() ? 1 : 0;
}

Outcome attemptTransfer(const TransferBuffer& buffer, bool freshConnection) {
    curl_easy_setopt(curlHandle, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L);
    CURLM* multi = transferMulti();
    if (curl_multi_add_handle(multi, curlHandle) != CURLM_OK)
        return {false, CURLE_FAILED_INIT, "the transfer could not be started"};
    Outcome outcome = driveTransfer(multi, buffer);
    curl_multi_remove_handle(multi, curlHandle);
    return outcome;
}

// A server may close an idle control connection just as libcurl takes it from its pool; the
// transfer then fails on its first command, before any byte, through no fault of the server's
// files, and the same transfer on a new connection is what it should have been.
bool lostWithReusedConnection(const Outcome& outcome, const TransferBuffer& buffer) {
    bool connectionLevel = outcome.code == CURLE_SEND_ERROR || outcome.code == CURLE_RECV_ERROR ||
                           outcome.code == CURLE_GOT_NOTHING;
    long connects = -1;
    curl_easy_getinfo(curlHandle, CURLINFO_NUM_CONNECTS, &connects);
    return connectionLevel && connects == 0 && buffer.length == 0 && buffer.problem.empty();
}

// `url` with its path made absolute from the entry path. On a kept connection libcurl goes back
// to the entry directory (a "CWD /") before every change of directory along a relative path;
// along an absolute one it changes at once, a round trip less for every listing, and a file's
// RETR needs no change of directory at all. A URL whose path is absolute already ("%2F" first)
// is left alone, as is every URL while the entry path is not known.
std::string absoluteUrl(const std::string& url) {
    if (entryPath.empty() || entryPath[0] != '/') return url;
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return url;
    std::string rest = url.substr(path + 1);
    if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2' && (rest[2] == 'F' || rest[2] == 'f')) return url;
    std::string entry = absolutePathForUrl(entryPath);
    if (entry.back() != '/' && (entry.size() < 3 || entry.compare(entry.size() - 3, 3, "%2F") != 0)) entry += '/';
    return url.substr(0, path + 1) + entry + rest;
}

void rememberEntryPath() {
    char* path = nullptr;
    if (curl_easy_getinfo(curlHandle, CURLINFO_FTP_ENTRY_PATH, &path) == CURLE_OK && path != nullptr) entryPath = path;
}

}  // namespace

TransferBuffer::TransferBuffer() {
    data = static_cast<char*>(std::malloc(TRANSFER_BLOCK));
    if (data == nullptr) {
        platform::showAlert("Could not allocate buffer");
        platform::exitFailure();
    }
    blocks = 1;
}

TransferBuffer::~TransferBuffer() {
    std::free(data);
}

std::size_t receiveCallback(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    auto& buffer = *static_cast<TransferBuffer*>(userdata);
    std::size_t n = size * count;
    postNotice(PROGRESS_BYTES, static_cast<std::int64_t>(n));
    if (buffer.limit && buffer.length + n > *buffer.limit) {
        buffer.problem = "more bytes arrived than expected (" + std::to_string(*buffer.limit) + ")";
        return 0;
    }
    std::uint64_t capacity = static_cast<std::uint64_t>(buffer.blocks) * TRANSFER_BLOCK;
    while (capacity < buffer.length + n) {
        void* grown = std::realloc(buffer.data, capacity + TRANSFER_BLOCK);
        if (grown == nullptr) {
            buffer.problem = "out of memory after " + std::to_string(buffer.length) + " bytes";
            return 0;
        }
        buffer.data = static_cast<char*>(grown);
        buffer.blocks += 1;
        capacity += TRANSFER_BLOCK;
    }
    std::memcpy(buffer.data + buffer.length, bytes, n);
    buffer.length += n;
    return n;
}

void prepareTransfers() {
    curl_easy_setopt(curlHandle, CURLOPT_WRITEFUNCTION, receiveCallback);
    curl_easy_setopt(curlHandle, CURLOPT_TRANSFERTEXT, 0L);
    // host.ini is outside input: it may name an FTP or FTPS server and nothing else.
    curl_easy_setopt(curlHandle, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(curlHandle, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(curlHandle, CURLOPT_NOSIGNAL, 1L);
    // The listing already gave the size; the bytes received are checked against it, which also
    // catches a server that sends more than it announces.
    curl_easy_setopt(curlHandle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curlHandle, CURLOPT_BUFFERSIZE, kReceiveChunk);
    curl_easy_setopt(curlHandle, CURLOPT_XFERINFOFUNCTION, stopCallback);
    curl_easy_setopt(curlHandle, CURLOPT_NOPROGRESS, 0L);
    entryPath.clear();
    transferMulti();
}

bool fetchIntoBuffer(const std::string& url, TransferBuffer& buffer) {
    char errorText[CURL_ERROR_SIZE] = "";
    // Many servers read LIST's argument as ls options and glob patterns, and answer a name with
    // a space, a bracket or a leading "-" with an empty listing and a success reply. So a listing
    // is always fetched by changing into the directory (one CWD with the whole path) and sending
    // LIST alone. RETR takes its argument literally, and a file goes with its whole path: no
    // change of directory, and no bare name beginning with "~" read as a home directory.
    bool listing = !url.empty() && url.back() == '/';
    long method = listing ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD;
    curl_easy_setopt(curlHandle, CURLOPT_FTP_FILEMETHOD, method);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEDATA, &buffer);
    std::string sent = absoluteUrl(url);
    curl_easy_setopt(curlHandle, CURLOPT_URL, sent.c_str());
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, errorText);

    Outcome outcome = attemptTransfer(buffer, freshConnectionNext);
    if (!outcome.completed && !stopRequested() && lostWithReusedConnection(outcome, buffer)) {
        logLine("fetchIntoBuffer: connection lost, trying a new one: " + maskUrl(url) + ": " + outcome.reason);
        errorText[0] = '\0';
        outcome = attemptTransfer(buffer, true);
    }
    freshConnectionNext = !outcome.completed;
    if (outcome.completed && entryPath.empty()) rememberEntryPath();
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, nullptr);
    if (outcome.completed || stopRequested()) return outcome.completed;

    std::string reason = !buffer.problem.empty() ? buffer.problem : outcome.reason;
    if (errorText[0] != '\0' && buffer.problem.empty()) reason += std::string(" (") + errorText + ")";
    logLine("fetchIntoBuffer: transfer failed: " + maskUrl(url) + ": " + reason);
    return false;
}

void wakeTransfer() {
    std::lock_guard lock(multiMutex);
    if (multiHandle != nullptr) curl_multi_wakeup(multiHandle);
}

void closeTransfers() {
    std::lock_guard lock(multiMutex);
    if (multiHandle != nullptr) curl_multi_cleanup(multiHandle);
    multiHandle = nullptr;
}

void setTransferIdleTimeout(int milliseconds) {
    idleTimeoutMs = milliseconds;
}
