#include "update/transfer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/debug_log.h"
#include "update/update_channel.h"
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

CURLM* transferMulti() {
    std::lock_guard lock(multiMutex);
    if (multiHandle == nullptr) multiHandle = curl_multi_init();
    return multiHandle;
}

struct Outcome {
    bool completed = false;
    std::string reason;
};

// Drives the transfer that is attached to `multi` until it ends, a stop is asked for, or nothing
// arrives for the idle time-out.
Outcome driveTransfer(CURLM* multi, const TransferBuffer& buffer) {
    using Clock = std::chrono::steady_clock;
    auto lastArrival = Clock::now();
    std::uint64_t lastLength = buffer.length;
    for (;;) {
        if (stopRequested()) return {false, {}};
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return {false, curl_multi_strerror(mc)};
        if (running == 0) break;
        auto now = Clock::now();
        if (buffer.length != lastLength) {
            lastLength = buffer.length;
            lastArrival = now;
        } else if (now - lastArrival > std::chrono::milliseconds(idleTimeoutMs)) {
            return {false, "nothing received for " + std::to_string(idleTimeoutMs / 1000) + " s"};
        }
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode result = message->data.result;
        if (result == CURLE_OK) return {true, {}};
        return {false, curl_easy_strerror(result)};
    }
    return {false, "the transfer ended without a result"};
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
    if (buffer.limit != 0 && buffer.length + n > buffer.limit) {
        buffer.problem = "more bytes arrived than expected (" + std::to_string(buffer.limit) + ")";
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
    // One CWD per directory instead of one per path component.
    curl_easy_setopt(curlHandle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    // The listing already gave the size; the bytes received are checked against it, which also
    // catches a server that sends more than it announces.
    curl_easy_setopt(curlHandle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curlHandle, CURLOPT_BUFFERSIZE, kReceiveChunk);
    transferMulti();
}

bool fetchIntoBuffer(const std::string& url, TransferBuffer& buffer) {
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curlHandle, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curlHandle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curlHandle, CURLOPT_ERRORBUFFER, errorText);

    CURLM* multi = transferMulti();
    Outcome outcome;
    if (curl_multi_add_handle(multi, curlHandle) != CURLM_OK) {
        outcome.reason = "the transfer could not be started";
    } else {
        outcome = driveTransfer(multi, buffer);
        curl_multi_remove_handle(multi, curlHandle);
    }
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
