// Runs of the engine for tests that call one of its steps directly: the face of a run alone, for a
// step that only reports, and a whole run (its own configuration, a recording channel, a stop flag
// the test may raise, and an FTP source that is asked for nothing unless the test does).
#pragma once

#include "base/stop_flag.h"
#include "source/ftp/ftp_source.h"
#include "support/recording_channel.h"
#include "update/run.h"
#include "update/run_log.h"

// The face of a run for tests of a step that only reports (the extraction, say): a recording
// channel, a stop flag the test may raise, and the log that counts the step's errors; no source.
class TestLog {
public:
    RecordingChannel channel;
    StopFlag stop;
    RunLog log{channel, stop};
};

class TestRun {
public:
    explicit TestRun(RunConfig runConfig = {}) : config(std::move(runConfig)), run(config, sources, channel, stop) {}

    RecordingChannel channel;
    StopFlag stop;
    FtpSources sources;
    RunConfig config;
    Run run;
};

// Posts every block a buffer receives to `channel` as the run does: a PROGRESS_BYTES notice each.
class NoticeEveryBlock : public ReceiveObserver {
public:
    explicit NoticeEveryBlock(UpdateChannel& channel) : channel_(channel) {}
    void received(std::size_t bytes) override { channel_.notice(PROGRESS_BYTES, static_cast<std::int64_t>(bytes)); }

private:
    UpdateChannel& channel_;
};
