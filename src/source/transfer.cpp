/*
 * Collects a transfer's bytes in one growing block of memory and repeats a failed fetch while
 * another try may help. Blocks come in through receiveCallback, and a refusal leaves its reason in
 * the buffer's problem, which fetchIntoBuffer reads to stop trying. The final outcome then passes
 * through listingArrived, which decides whether a failure is logged.
 */
#include "source/transfer.h"

#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"

TransferBuffer::TransferBuffer(ReceiveObserver* observer) : observer(observer) {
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

bool TransferBuffer::write(const char* bytes, std::size_t n) {
    if (observer != nullptr) observer->received(n);
    // Checked before any growth, so a block that would cross the limit is refused whole and costs
    // no memory; the observer has counted it by then.
    if (limit && length + n > *limit) {
        problem = "more bytes arrived than expected (" + std::to_string(*limit) + ")";
        return false;
    }
    std::uint64_t capacity = static_cast<std::uint64_t>(blocks) * TRANSFER_BLOCK;
    while (capacity < length + n) {
        // A failed realloc leaves the old memory valid, so the result is tested before it replaces
        // data; otherwise the bytes so far would be lost and never freed.
        void* grown = std::realloc(data, capacity + TRANSFER_BLOCK);
        if (grown == nullptr) {
            problem = "out of memory after " + std::to_string(length) + " bytes";
            return false;
        }
        data = static_cast<char*>(grown);
        blocks += 1;
        capacity += TRANSFER_BLOCK;
    }
    std::memcpy(data + length, bytes, n);
    length += n;
    return true;
}

std::size_t receiveCallback(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    std::size_t n = size * count;
    // Returning fewer bytes than were offered is how libcurl is told to abort the transfer.
    return static_cast<TransferBuffer*>(userdata)->write(bytes, n) ? n : 0;
}

bool listingArrived(const std::string& url, const TransferOutcome& outcome, const StopFlag& stop) {
    if (outcome.completed || stop.requested() || outcome.failure == TransferFailure::NotAsked)
        return outcome.completed;
    logStep(step::fetchIntoBuffer, "transfer failed: " + maskUrl(url) + ": " + outcome.reason);
    return false;
}

bool fetchIntoBuffer(TransferPool& pool, const std::string& url, TransferBuffer& buffer, const StopFlag& stop,
                     const TransferOutcome* first) {
    for (int attempt = 1;; ++attempt) {
        // A first outcome passed in stands for a try already made into this buffer, so it uses up
        // one of the TRANSFER_TRIES.
        TransferOutcome outcome = attempt == 1 && first != nullptr ? *first : pool.fetch(url, buffer);
        // A block the buffer refused (too long a listing) would be refused again.
        bool again = !outcome.completed && !stop.requested() && worthAnotherTry(outcome.failure) &&
                     buffer.problem.empty() && attempt < TRANSFER_TRIES;
        if (!again) {
            // Here a missing file is a result and not a failure, so it returns before anything is
            // logged or the observer is told.
            if (buffer.missingIsAnswer && !outcome.completed && outcome.failure == TransferFailure::NotThere) {
                buffer.missing = true;
                return false;
            }
            bool arrived = listingArrived(url, outcome, stop);
            if (!arrived && !stop.requested() && buffer.observer != nullptr) buffer.observer->transferFailed(outcome);
            return arrived;
        }
        logStep(step::fetchIntoBuffer, "retrying " + maskUrl(url) + ": " + outcome.reason);
        // What a cut try left would be read as the start of the listing.
        buffer.length = 0;
        // The pause grows with each try: FIRST_RETRY_PAUSE_MS after the first, twice that after
        // the second. When drive returns false the fetch ends at once, without a failure reported
        // to the observer.
        if (!pool.drive(FIRST_RETRY_PAUSE_MS * attempt)) return false;
    }
}
