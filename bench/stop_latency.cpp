// How long Worker::stop takes while the worker is waiting: on a transfer whose server has stopped
// sending, and on a tar that is still unpacking. Prints one line per case:
//   <case> runs=<n> median_ms=<x> max_ms=<y>
// Run by bench/run; it starts its own fault-injecting FTP server on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 10;

// Starts a run, waits until it is stuck where it should be, and times the stop.
double timeOneStop(EngineRun& run, const std::string& waitLine) {
    run.start();
    if (!run.waitForLogLine(waitLine, 10)) {
        run.stop();
        return -1;
    }
    // Well inside the wait, not at its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    run.stop();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    return took.count();
}

void report(const char* name, std::vector<double> times) {
    times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
    if (times.empty()) {
        std::printf("%s runs=0\n", name);
        return;
    }
    std::sort(times.begin(), times.end());
    std::printf("%s runs=%zu median_ms=%.1f max_ms=%.1f\n", name, times.size(), times[times.size() / 2],
                times.back());
}

void stalledTransfer() {
    TempDir remote, local;
    writeFile(remote / "stalled.bin", pattern(100000, 1));
    FtpServer server(FtpServerKind::Fault, remote.path(), "stall-data");
    if (!server.ok()) return;
    EngineRun run(local.path(), server.url());
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        run.restartLog();
        times.push_back(timeOneStop(run, "Downloading stalled.bin"));
        fs::current_path(local.path());
    }
    report("stalled-transfer", times);
}

void tarWait() {
    TempDir remote, local, tools, scratch;
    // A real archive, so that it passes the member check, and a tar that takes its time.
    fs::create_directories(scratch / "content");
    writeFile(scratch / "content/a.txt", "a");
    std::string pack = "tar czf '" + (remote / "slow.tgz") + "' -C '" + scratch.path() + "' content";
    if (std::system(pack.c_str()) != 0) return;
    writeFile(tools / "tar", "#!/bin/sh\nsleep 5\n");
    fs::permissions(tools / "tar", fs::perms::owner_all);
    std::string path = tools.path() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    if (!server.ok()) return;
    EngineRun run(local.path(), server.url());
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        run.restartLog();
        times.push_back(timeOneStop(run, "Downloading slow.tgz"));
        fs::current_path(local.path());
        // The stop removed the half-unpacked archive, so the next run fetches it again.
    }
    report("tar-wait", times);
}

}  // namespace

int main() {
    stalledTransfer();
    tarWait();
    return 0;
}
