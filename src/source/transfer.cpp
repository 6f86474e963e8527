#include "source/transfer.h"

#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "trust/file_hash.h"
#include "update/run_control.h"
#include "update/update_channel.h"

namespace {

// libcurl hands over up to this many bytes per call: fewer calls, fewer progress notices.
constexpr long kReceiveChunk = 128 * 1024;

// libcurl waits for some replies inside curl_multi_perform, where the pool cannot look at the
// stop flag: up to 60 s for the reply after a file's data, or for the answer to QUIT. It calls
// this about once a second meanwhile, so a stop ends such a wait too.
int stopCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stopRequested() ? 1 : 0;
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
    resetTransferPool();
}

TransferTarget listingTarget(TransferBuffer& buffer) {
    return {receiveCallback, &buffer, &buffer.length, &buffer.problem, 0, std::nullopt};
}

TransferTarget fileTarget(FileReceiver& receiver) {
    return {receiveIntoFile, &receiver, &receiver.length, &receiver.problem, receiver.length, receiver.limit};
}

bool listingArrived(const std::string& url, const TransferOutcome& outcome) {
    if (outcome.completed || stopRequested() || outcome.notAsked) return outcome.completed;
    logLine("fetchIntoBuffer: transfer failed: " + maskUrl(url) + ": " + outcome.reason);
    return false;
}

bool fetchIntoBuffer(const std::string& url, TransferBuffer& buffer) {
    TransferId id = queueTransfer(url, listingTarget(buffer));
    TransferOutcome outcome = waitForTransfer(id);
    dropTransfer(id);
    return listingArrived(url, outcome);
}

FileFetch fileFetched(const FileReceiver& receiver, const TransferOutcome& outcome) {
    FileFetch fetch;
    fetch.completed = outcome.completed;
    if (outcome.completed || stopRequested()) return fetch;
    fetch.reason = outcome.reason;
    fetch.linkBroke = receiver.problem.empty() && isBrokenLink(outcome.code);
    fetch.resumeRefused = outcome.code == CURLE_FTP_COULDNT_USE_REST;
    return fetch;
}

FileFetch fetchIntoFile(const std::string& url, FileReceiver& receiver) {
    TransferId id = queueTransfer(url, fileTarget(receiver));
    TransferOutcome outcome = waitForTransfer(id);
    dropTransfer(id);
    return fileFetched(receiver, outcome);
}

bool pauseTransfers(int milliseconds) {
    return driveTransfers(milliseconds);
}
