/*
 * Process-wide stop flag and error count, both kept from run to run until explicitly cleared.
 */
#include "update/run_control.h"

#include <atomic>

namespace {

std::atomic<bool> stopFlag{false};
// Touched by the update's thread only.
int errorCount = 0;

}  // namespace

bool stopRequested() {
    // Relaxed order is enough, as the flag publishes no other data.
    return stopFlag.load(std::memory_order_relaxed);
}

void requestStop() {
    stopFlag = true;
}

void clearStop() {
    stopFlag = false;
}

void resetRunErrors() {
    errorCount = 0;
}

void countError(int count) {
    errorCount += count;
}

int runErrorCount() {
    return errorCount;
}
