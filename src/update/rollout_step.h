// The run's step between taking a verified manifest and raising the version floor: under a
// staged rollout (update/rollout.h), the release this installation takes, which may be the
// manifest's own, the previous release it names, or the one applied here already.
#pragma once

#include <cstdint>

#include "trust/manifest.h"

class Run;

// Puts in the run's manifest (RunManifest) the release this installation takes of the one it
// holds: unchanged without a rollout or inside it; the previous release, fetched by its objects
// from the run's base URL and checked against `keys` (a build with a key) like any manifest;
// or the release applied here (readAppliedRelease), so that the run only makes the tree whole
// again. What it chose, and why, is one line of the log. `appliedVersion`: the version applied
// here (0: none). False when the run cannot go on: the release applied here, to stay at, cannot be
// read (logged and counted as an error), or a stop.
bool takeRolloutChoice(Run& run, const KeyRing& keys, std::int64_t appliedVersion);
