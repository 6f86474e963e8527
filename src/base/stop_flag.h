// A stop asked for on one thread and seen on another: the main thread asks, the running update
// looks at it in every loop and wait.
#pragma once

#include <atomic>

class StopFlag {
public:
    bool requested() const { return flag_.load(std::memory_order_relaxed); }
    void request() { flag_ = true; }
    void clear() { flag_ = false; }

private:
    std::atomic<bool> flag_{false};
};
