// The state of the running update that every step of it consults: whether a stop is asked for and
// how many errors the run has met. Nothing else of the run lives here.
#pragma once

// True while a stop is asked for; the update's loops and waits end as soon as they see it.
// Any thread.
bool stopRequested();

// Asks the running update to stop, or withdraws that once it has stopped. Main thread.
void requestStop();
void clearStop();

// Starts the count of a new run at zero. Update thread, at the start of a run.
void resetRunErrors();

// Counts errors of the running update (one unless told); the run ends saying it is incomplete.
// Update thread.
void countError(int count = 1);
int runErrorCount();
