// An update channel that keeps what the update posted, for tests to read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "update/update_channel.h"

struct RecordedNotice {
    int code;
    std::int64_t value;
};

class RecordingChannel : public UpdateChannel {
public:
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;
    void summary(const RunSummary& summary) override;

    std::vector<RecordedNotice> notices() const;
    std::vector<std::string> captions() const;
    std::vector<RunSummary> summaries() const;
    // Sum of the values of all notices with `code`, and how many there were.
    std::int64_t sum(int code) const;
    int count(int code) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<RecordedNotice> notices_;
    std::vector<std::string> captions_;
    std::vector<RunSummary> summaries_;
};
