// What the program does when the person leaves it.
#pragma once

class Worker;

// Stops `worker`, makes programDir current and launches "postinstall.bat" when it is there and
// proves authentic; not waited for. Returns 0, which ends the event loop. Main thread.
int runPostInstall(Worker& worker);
