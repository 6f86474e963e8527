// What a run shows and counts as it goes: the window's notices and captions, the errors it met,
// and whether a stop is asked for. The steps of a run that only report (the walk, the passes,
// the extraction) get this and nothing else of the run, so that a test of one needs no source.
// Update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/stop_flag.h"
#include "source/transfer_sink.h"
#include "update/update_channel.h"

class RunLog : public ReceiveObserver {
public:
    // The caller keeps `channel` and `stop` alive for the log's life.
    RunLog(UpdateChannel& channel, const StopFlag& stop) : channel_(channel), stop_(stop) {}
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // True while a stop is asked for; the run's loops and waits end as soon as they see it.
    bool stopped() const { return stop_.requested(); }
    const StopFlag& stopFlag() const { return stop_; }

    // Errors the run has met; a run with any ends saying it is incomplete.
    void countError(int count = 1) { errors_ += count; }
    int errors() const { return errors_; }
    // Files of the release that every way and every server answered it does not have, the first of
    // them by its path below the top of the tree and what the last server said of it: a release whose entry point went up before its
    // files, said in one line at the run's end rather than a line for each.
    // `why` is the server's answer for it ("HTTP 404: the server has no such file").
    void fileOnNoServer(const std::string& path, const std::string& why) {
        if (filesOnNoServer_++ == 0) firstOnNoServer_ = path + ": " + why;
    }
    int filesOnNoServer() const { return filesOnNoServer_; }
    const std::string& firstOnNoServer() const { return firstOnNoServer_; }
    // An error of an entry no run here could ever write (a name this system cannot hold, two
    // names of one local file): counted like any, but no file of the release is missing for it.
    void countUnusableName() {
        ++errors_;
        ++unusableNames_;
    }
    // Whether every file of the release that can be written here arrived: no error but those of
    // unusable names. Only then is the release switched in.
    bool everyFileFetched() const { return errors_ == unusableNames_; }
    // Files the run removed because the release no longer holds them (update/removals.h).
    void countRemoval() { ++removals_; }
    int removals() const { return removals_; }

    // The first problem the run met, kept for its summary: `why` as the log says it, `failure`
    // how its transfer failed, None when it was no transfer's. Later ones keep the first.
    void problem(const std::string& why, TransferFailure failure = TransferFailure::None) {
        if (!firstWhy_.empty() || why.empty()) return;
        firstWhy_ = why;
        firstFailure_ = failure;
    }
    void transferFailed(const TransferOutcome& outcome) override { problem(outcome.reason, outcome.failure); }
    // A problem that says more of the run than the first one met: it takes its place.
    void problemInstead(const std::string& why, TransferFailure failure = TransferFailure::None) {
        firstWhy_ = why;
        firstFailure_ = failure;
    }
    // A file of `bytes` put in place.
    void fileWritten(std::int64_t bytes) {
        ++filesWritten_;
        bytesWritten_ += bytes;
    }
    // What the window is told as the run ends.
    RunSummary summary() const { return {errors_, filesWritten_, bytesWritten_, firstFailure_, firstWhy_}; }

    // The channel to the window.
    void notice(int code, std::int64_t value = 0) { channel_.notice(code, value); }
    void caption(const std::string& text) { channel_.caption(text); }
    void flush() { channel_.flush(); }
    void sendSummary() { channel_.summary(summary()); }
    // Every block received counts on the bar as it arrives.
    void received(std::size_t bytes) override { notice(PROGRESS_BYTES, static_cast<std::int64_t>(bytes)); }

private:
    UpdateChannel& channel_;
    const StopFlag& stop_;
    int errors_ = 0;
    int unusableNames_ = 0;
    int removals_ = 0;
    int filesOnNoServer_ = 0;
    std::string firstOnNoServer_;
    int filesWritten_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::string firstWhy_;
    TransferFailure firstFailure_ = TransferFailure::None;
};
