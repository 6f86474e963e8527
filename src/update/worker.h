// The update worker: one complete update on a thread of its own, started and stopped by the
// window. Only the code that starts or stops an update includes this; the steps of an update
// consult run_control.h instead.
#pragma once

// One complete update: the size survey, the total, the synchronisation pass, the end. Runs on
// the worker thread, or on the main thread when there is no window to serve. Returns 0.
int downloadThread(void* arg);

// Starts a worker running downloadThread and returns at once. Expects that no worker is recorded
// and that programDir is current. Main thread.
int startWorker();

// Ends the worker, if one is recorded, and waits for it: it returns within about 100 ms whatever
// the worker is doing, and within about a second while libcurl waits inside its own call for a
// reply that a server withholds. Afterwards the worker changes no file, directory or caption and
// posts no notice, and a new run can start. Without a worker it does nothing. Main thread.
int stopWorker();
