// The update worker: one complete update on a thread of its own, started and stopped by the
// window. Only the code that starts or stops an update includes this.
#pragma once

#include <atomic>

#include "base/stop_flag.h"
#include "source/source.h"
#include "update/run.h"
#include "update/update_channel.h"

struct SDL_Thread;

// What every run is made from: its configuration and the collaborators the composition root
// hands over, which outlive every run.
struct UpdateSetup {
    RunConfig config;
    SourceFactory* sources = nullptr;
    UpdateChannel* channel = nullptr;
    // Asked by Worker::stop, seen by the run (and by the channel while it waits for room).
    StopFlag* stop = nullptr;
    // The local files every run goes through; null: the disk itself.
    platform::FileLayer* files = nullptr;
};

// One complete update made from `setup`: the manifest, the size survey, the total, the
// synchronisation pass, the end. Returns the number of errors it met.
int runUpdate(const UpdateSetup& setup);

// The one worker of the program: the setup every run is made from, the thread a run started by
// the window goes on, and the errors of the last run. Made by the composition root; only the main
// thread calls it.
class Worker {
public:
    explicit Worker(const UpdateSetup& setup) : setup_(setup) {}
    // Stops a worker still running.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Every later run is made from `setup`. While no worker runs.
    void setSetup(const UpdateSetup& setup) { setup_ = setup; }

    // One complete update on this thread, when there is no window to serve. Returns its errors.
    int runHere();

    // Starts a worker thread for one run and returns at once; a thread that cannot be made is
    // logged and no run takes place. Expects that no worker is recorded (its callers stop first).
    void start();

    // As start, for a check of the files against the release installed (verifyTree) instead of an
    // update: the bar counts the bytes read, and the run's summary carries the verdict.
    void startVerify();

    // The check of startVerify on this thread. Returns the release's files found changed or
    // missing, or 1 when it had no verdict.
    int verifyHere();

    // Ends the worker, if one is recorded, and waits for it: it returns within about 100 ms
    // whatever the worker is doing, and within about a second while libcurl waits inside its own
    // call for a reply that a server withholds. Afterwards the worker changes no file, directory
    // or caption and posts no notice, and a new run can start. Without a worker it does nothing.
    void stop();

    // How many errors the last run that ended met (0 before any), for what follows a run.
    int lastErrors() const { return lastErrors_.load(); }

private:
    // The thread procedure, in the form SDL_CreateThread takes: `worker` is this object.
    static int downloadThread(void* worker);

    UpdateSetup setup_;
    SDL_Thread* thread_ = nullptr;
    // What the next thread started does: an update, or a check of the files.
    bool verifying_ = false;
    // Written by the run as it ends, read by the main thread once it has.
    std::atomic<int> lastErrors_{0};
};
