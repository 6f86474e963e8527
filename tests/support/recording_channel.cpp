/*
 * Appends what is posted to three lists guarded by one mutex, and returns copies, so that a test
 * can go through a list while another thread still posts.
 */
#include "support/recording_channel.h"

void RecordingChannel::notice(int code, std::int64_t value) {
    std::lock_guard lock(mutex_);
    notices_.push_back({code, value});
}

void RecordingChannel::caption(const std::string& text) {
    std::lock_guard lock(mutex_);
    captions_.push_back(text);
}

void RecordingChannel::summary(const RunSummary& summary) {
    std::lock_guard lock(mutex_);
    summaries_.push_back(summary);
}

std::vector<RunSummary> RecordingChannel::summaries() const {
    std::lock_guard lock(mutex_);
    return summaries_;
}

std::vector<RecordedNotice> RecordingChannel::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

std::vector<std::string> RecordingChannel::captions() const {
    std::lock_guard lock(mutex_);
    return captions_;
}

// After notices (7, 10), (3, 5) and (7, 2), sum(7) is 12 and count(7) is 2. A sum of 0 can also
// mean that no such notice came, which count() tells apart.
std::int64_t RecordingChannel::sum(int code) const {
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const RecordedNotice& n : notices_)
        if (n.code == code) total += n.value;
    return total;
}

int RecordingChannel::count(int code) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const RecordedNotice& notice : notices_)
        if (notice.code == code) ++n;
    return n;
}

void RecordingChannel::clear() {
    std::lock_guard lock(mutex_);
    notices_.clear();
    captions_.clear();
    summaries_.clear();
}
