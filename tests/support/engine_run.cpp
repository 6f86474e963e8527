/*
 * Puts the update worker to work in a directory a test names. The constructor makes that directory
 * current, opens the log there and fills `config`; runOnce() and start() then build a new setup
 * from the members and hand it to the worker before it goes. The current directory, `::programDir`
 * and the log belong to the whole process, so two of these objects must not be alive at once.
 * log() and treeContents() read the results back from disk.
 */
#include "support/engine_run.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/tree_source.h"
#include "base/debug_log.h"
#include "base/program_dir.h"
#include "update/worker.h"

namespace fs = std::filesystem;

// canonical() throws if the directory does not exist. `worker_` gets a first setup here, before
// configureTree() has filled `config`; runOnce() and start() replace it.
EngineRun::EngineRun(const std::string& programDir, const std::string& url)
    : programDir_(fs::canonical(programDir).string() + "/"), previousDir_(fs::current_path().string()),
      sources_(makeSources(url)), worker_(setup()) {
    ::programDir = programDir_;
    fs::current_path(programDir_);
    openLog(programDir_ + "debug.log");
    configureTree(config, url, {});
    config.source.pool.connections = UPD_CONNECTIONS;
}

EngineRun::~EngineRun() {
    worker_.stop();
    // The connections the runs kept close with sources_, after the log, so that the test's
    // server sees its clients go.
    closeLog();
    // With an error code the call does not throw, which would end the process from a destructor.
    std::error_code ignored;
    fs::current_path(previousDir_, ignored);
}

void EngineRun::restartLog() {
    closeLog();
    openLog(programDir_ + "debug.log");
}

// Sources, channel, stop flag and files go in as pointers, so a setup must not outlive this
// object.
UpdateSetup EngineRun::setup() {
    UpdateSetup setup;
    setup.config = config;
    setup.sources = sources_.get();
    setup.channel = channel_;
    setup.stop = &stop_;
    setup.files = files_;
    return setup;
}

void EngineRun::runOnce() {
    worker_.setSetup(setup());
    worker_.runHere();
}

void EngineRun::start() {
    worker_.setSetup(setup());
    worker_.start();
}

void EngineRun::stop() {
    worker_.stop();
}

int EngineRun::errors() const {
    return worker_.lastErrors();
}

std::vector<std::string> EngineRun::log() const {
    std::istringstream text(readFile(programDir_ + "debug.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

bool EngineRun::waitForLogLine(const std::string& line, double seconds) const {
    // With `seconds` at 0 the log is not read at all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& l : log())
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> treeContents(const std::string& root,
                                                              const std::vector<std::string>& ignore) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        // The release before, which the switch keeps beside the tree, is the program's own.
        bool skipped = relative.rfind(PREVIOUS_RELEASE_DIR, 0) == 0;
        // Prefixes are plain text: "log" also drops "logs/a.txt", while "log/" drops what is
        // inside but keeps the entry "log/".
        for (const std::string& prefix : ignore)
            if (relative.rfind(prefix, 0) == 0) skipped = true;
        if (skipped) continue;
        if (entry.is_directory())
            entries.emplace_back(relative + "/", "");
        else
            entries.emplace_back(relative, readFile(entry.path().string()));
    }
    // Directory iteration has no set order; sorting lets two trees be compared.
    std::sort(entries.begin(), entries.end());
    return entries;
}
