// Putting the release before the last switch back, from what the switch kept of it
// (update/previous_release.h), through a switch of its own and with no request to any server.
// Main thread, at start or from the window with no update running.
#pragma once

class RunLog;

// Puts the kept release back, its archives unpacked again, and the kept manifest of that release
// with it; the version floor stays as it is. Logged under step::restorePrevious and counted on
// `log`: refused with a line when nothing is kept ("restorePrevious: refused: no previous release
// is kept here"), when it was put back already and no update kept a newer one since
// ("restorePrevious: refused: the previous release was put back already; ..."), or when a kept
// copy is not what was kept. Once back, the installation is pinned (pinnedToPrevious) until an
// update. Returns whether the release before is in place.
bool restorePreviousRelease(RunLog& log);
