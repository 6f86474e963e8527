// What the program does when the person leaves it.
#pragma once

class Worker;

// Stops `worker` and launches "postinstall.bat" of the program directory, in that directory, when
// it is there and proves authentic; not waited for. Returns 0, which ends the event loop. Main
// thread.
int runPostInstall(Worker& worker);
