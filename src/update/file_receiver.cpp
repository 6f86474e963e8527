#include "update/file_receiver.h"

bool FileReceiver::write(const char* bytes, std::size_t n) {
    if (observer != nullptr) observer->received(n);
    if (length + n > limit) {
        problem = "more bytes arrived than expected (" + std::to_string(limit) + ")";
        return false;
    }
    std::string error = platform::appendToReplacement(*file, bytes, n);
    if (!error.empty()) {
        problem = error;
        writeFailed = true;
        return false;
    }
    if (hash != nullptr) hash->add(bytes, n);
    length += n;
    return true;
}

FileFetch fileFetched(const FileReceiver& receiver, const TransferOutcome& outcome, const StopFlag& stop) {
    FileFetch fetch;
    fetch.completed = outcome.completed;
    if (outcome.completed || stop.requested()) return fetch;
    fetch.reason = outcome.reason;
    fetch.resumeRefused = outcome.failure == TransferFailure::ResumeRefused;
    fetch.linkBroke = receiver.problem.empty() && worthAnotherTry(outcome.failure);
    return fetch;
}

FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileReceiver& receiver, const StopFlag& stop) {
    return fileFetched(receiver, pool.fetch(url, receiver), stop);
}
