// The update worker: one complete update on a thread of its own, started and stopped by the
// window. Only the code that starts or stops an update includes this.
#pragma once

#include "base/stop_flag.h"
#include "source/source.h"
#include "update/run.h"
#include "update/update_channel.h"

// What every run is made from: its configuration and the collaborators the composition root
// hands over, which outlive every run.
struct UpdateSetup {
    RunConfig config;
    SourceFactory* sources = nullptr;
    UpdateChannel* channel = nullptr;
    // Asked by stopWorker, seen by the run (and by the channel while it waits for room).
    StopFlag* stop = nullptr;
    // The local files every run goes through; null: the disk itself.
    platform::FileLayer* files = nullptr;
};

// Every later run is made from `setup`. Main thread, while no worker runs.
void setUpdateSetup(const UpdateSetup& setup);

// One complete update made from `setup`: the manifest, the size survey, the total, the
// synchronisation pass, the end. Returns the number of errors it met.
int runUpdate(const UpdateSetup& setup);

// One complete update made from the installed setup, on the worker thread or on the main thread
// when there is no window to serve. Returns 0.
int downloadThread(void* arg);

// Starts a worker running downloadThread and returns at once. Expects that no worker is recorded.
// Main thread.
int startWorker();

// Ends the worker, if one is recorded, and waits for it: it returns within about 100 ms whatever
// the worker is doing, and within about a second while libcurl waits inside its own call for a
// reply that a server withholds. Afterwards the worker changes no file, directory or caption and
// posts no notice, and a new run can start. Without a worker it does nothing. Main thread.
int stopWorker();

// How many errors the last run that ended met (0 before any), for what follows a run.
int lastRunErrors();
