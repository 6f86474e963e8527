// Start-up and shutdown, in their fixed order, and the two ways the program then runs: the
// composition root, which makes what every run is handed. Main thread.
#pragma once

// Makes the program's directory (the real directory of the executable) current, locks it against
// a second updater, creates "debug.log", starts SDL and libcurl (the connections to the server),
// opens the window with its images and loads the base URL. A failure to start shows an alert and
// ends the process with the failure status: an updater already running in the directory (before
// any file is touched), no display at all, SDL or libcurl not starting.
void startUp(const char* argv0);

// The window is up: updates talk to it through its event queue, and its event loop runs until
// Exit or a close request.
void runWithWindow();

// The background image did not load: runs one update at once on this thread and ends the
// process with status 0.
[[noreturn]] void runWithoutWindow();

// Releases the connections and SDL, closes the log and ends the process with status 0.
[[noreturn]] void shutDown();
