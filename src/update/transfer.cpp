#include "update/transfer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/file_hash.h"
#include "update/run_control.h"
#include "update/update_channel.h"

CURL* curlHandle = nullptr;

namespace {

// How often a waiting transfer looks at the stop flag and the idle clock. Short waits also keep
// libcurl from sitting in a one-second poll when a reused connection's reply is already there.
constexpr int kPollMilliseconds = 5;
// libcurl hands over up to this many bytes per call: fewer calls, fewer progress notices.
constexpr long kReceiveChunk = 128 * 1024;

std::mutex multiMutex;
CURLM* multiHandle = nullptr;
int idleTimeoutMs = 60000;
// Connection state, kept across runs on purpose since the connection outlives a run: set by a
// failed (or stopped) transfer, read by the next; update thread only. libcurl keeps a control
// connection after most failed commands, but a server that answered one command with several
// replies (pyftpdlib does so for an over-long line) has left it out of step, and every later
// transfer on it would read another command's reply.
bool freshConnectionNext = false;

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
// arrives for the idle time-out; `length` is the count of bytes received that the write function
// keeps.
Outcome driveTransfer(CURLM* multi, const std::uint64_t& length) {
    using Clock = std::chrono::steady_clock;
    auto lastArrival = Clock::now();
    std::uint64_t lastLength = length;
    for (;;) {
        if (stopRequested()) return {false, CURLE_ABORTED_BY_CALLBACK, {}};
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return {false, CURLE_FAILED_INIT, curl_multi_strerror(mc)};
        if (running == 0) break;
        auto now = Clock::now();
        if (length != lastLength) {
            lastLength = length;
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

Outcome attemptTransfer(const std::uint64_t& length, bool freshConnection) {
    curl_easy_setopt(curlHandle, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L);
    CURLM* multi = transferMulti();
    if (curl_multi_add_handle(multi, curlHandle) != CURLM_OK)
        return {false, CURLE_FAILED_INIT, "the transfer could not be started"};
    Outcome outcome = driveTransfer(multi, length);
    curl_multi_remove_handle(multi, curlHandle);
    return outcome;
}

// A server may close an idle control connection just as libcurl takes it from its pool; the
// transfer then fails on its first command, before any byte, through no fault of the server's
// files, and the same transfer on a new connection is what it should have been.
bool lostWithReusedConnection(const Outcome& outcome, std::uint64_t received, const std::string& problem) {
    bool connectionLevel = outcome.code == CURLE_SEND_ERROR || outcome.code == CURLE_RECV_ERROR ||
                           outcome.code == CURLE_GOT_NOTHING;
    long connects = -1;
    curl_easy_getinfo(curlHandle, CURLINFO_NUM_CONNECTS, &connects);
    return connectionLevel && connects == 0 && received == 0 && problem.empty();
}

// Failures of the link rather than of the file: the same transfer may well succeed on a new
// connection.
bool isBrokenLink(CURLcode code) {
    switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_COULDNT_USE_REST:
        return true;
    default:
        return false;
    }
}

// One transfer of the URL already set on curlHandle, retried once on a new connection when a
// reused one turned out to be dead; remembers whether the next transfer needs a new connection.
Outcome performTransfer(const std::string& url, const std::uint64_t& length, const std::string& problem,
                        char* errorText) {
    std::uint64_t before = length;
    Outcome outcome = attemptTransfer(length, freshConnectionNext);
    if (!outcome.completed && !stopRequested() && lostWithReusedConnection(outcome, length - before, problem)) {
        logLine("fetchIntoBuffer: connection lost, trying a new one: " + maskUrl(url) + ": " + outcome.reason);
        errorText[0] = '\0';
        outcome = attemptTransfer(length, true);
    }
    freshConnectionNext = !outcome.completed;
    return outcome;
}

std::string failureReason(const Outcome& outcome, const std::string& problem, const char* errorText) {
    if (!problem.empty()) return problem;
    std::string reason = outcome.reason;
    if (errorText[0] != '\0') reason += std::string(" (") + errorText + ")";
    return reason;
}

// True when a segment of the URL's path begins with "-".
bool hasOptionLikeSegment(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    for (std::string::size_type i = path; i != std::string::npos && i + 1 < url.size(); i = url.find('/', i + 1)) {
        if (url[i + 1] == '-') return true;
    }
    return false;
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
    transferMulti();
}

std::size_t receiveIntoFile(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    auto& receiver = *static_cast<FileReceiver*>(userdata);
    std::size_t n = size * count;
    postNotice(PROGRESS_BYTES, static_cast<std::int64_t>(n));
    if (receiver.length + n > receiver.limit) {
        receiver.problem = "more bytes arrived than expected (" + std::to_string(receiver.limit) + ")";
        return 0;
    }
    std::string error = platform::appendToReplacement(*receiver.file, bytes, n);
    if (!error.empty()) {
        receiver.problem = error;
        receiver.writeFailed = true;
        return 0;
    }
    if (receiver.hash != nullptr) receiver.hash->add(bytes, n);
    receiver.length += n;
    return n;
}

bool fetchIntoBuffer(const std::string& url, TransferBuffer& buffer) {
    char errorText[CURL_ERROR_SIZE] = "";
    // Every directory is listed twice and every file fetched, so a CWD before each would cost a
    // round trip more: paths go with LIST and RETR themselves. But LIST reads an argument that
    // begins with "-" as its options, so such paths are reached by CWD instead.
    long method = hasOptionLikeSegment(url) ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD;
    curl_easy_setopt(curlHandle, CURLOPT_FTP_FILEMETHOD, method);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEFUNCTION, receiveCallback);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curlHandle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, errorText);

    Outcome outcome = performTransfer(url, buffer.length, buffer.problem, errorText);
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, nullptr);
    if (outcome.completed || stopRequested()) return outcome.completed;

    logLine("fetchIntoBuffer: transfer failed: " + maskUrl(url) + ": " + failureReason(outcome, buffer.problem, errorText));
    return false;
}

FileFetch fetchIntoFile(const std::string& url, FileReceiver& receiver) {
    char errorText[CURL_ERROR_SIZE] = "";
    long method = hasOptionLikeSegment(url) ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD;
    curl_easy_setopt(curlHandle, CURLOPT_FTP_FILEMETHOD, method);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEFUNCTION, receiveIntoFile);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(curlHandle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, errorText);
    // The bytes already in the file are asked for no more: the server starts after them (REST).
    // libcurl sends REST only on the way through SIZE, which it skips while told to ignore sizes,
    // so a resumed transfer pays that one round trip more.
    bool resuming = receiver.length > 0;
    curl_easy_setopt(curlHandle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(receiver.length));
    if (resuming) curl_easy_setopt(curlHandle, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);

    Outcome outcome = performTransfer(url, receiver.length, receiver.problem, errorText);
    curl_easy_setopt(curlHandle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    if (resuming) curl_easy_setopt(curlHandle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, nullptr);

    FileFetch fetch;
    fetch.completed = outcome.completed;
    if (outcome.completed || stopRequested()) return fetch;
    fetch.reason = failureReason(outcome, receiver.problem, errorText);
    fetch.linkBroke = receiver.problem.empty() && isBrokenLink(outcome.code);
    fetch.resumeRefused = outcome.code == CURLE_FTP_COULDNT_USE_REST;
    return fetch;
}

bool pauseTransfers(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    CURLM* multi = transferMulti();
    // wakeTransfer wakes this poll, so a stop ends the pause at once.
    while (!stopRequested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(left), nullptr);
    }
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
