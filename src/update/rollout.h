// Staged rollouts: which release an installation takes when the manifest gives the release to a
// share of the installations only ("rollout" in trust/manifest.h).
//
// Every installation draws a number once, from 0 to 9999, and keeps it in ROLLOUT_DRAW_NAME at the
// top of its program directory; it is never sent anywhere. A rollout of P per cent holds the
// installations whose number is below P × 100, so that widening a rollout only ever adds
// installations to it. An unattended run (the windowless one, or the background-missing mode)
// takes the release only inside; a press of Update takes it unless the rollout is 0, which halts
// it for everybody. An installation that does not take it may take the previous release the
// manifest names, when that is newer than what it holds; else it stays at its release.
// Update thread, or the main thread while no worker runs; names are paths from the program
// directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trust/manifest.h"

inline constexpr int ROLLOUT_DRAW_RANGE = 10000;

struct RolloutDraw {
    std::optional<int> number;  // nothing when none could be kept: `problem` says why
    bool drawnNow = false;      // drawn by this call, not read
    std::string problem;
};

// The number kept here, or one drawn now and kept; a file that does not hold a number this
// program wrote is drawn again. With `lookOnly` nothing is written: without a number kept, none.
RolloutDraw rolloutDraw(bool lookOnly);

enum class RolloutTake {
    Release,   // the manifest's own release
    Previous,  // the previous release it names
    Stay,      // neither: the installation stays at its release
};

struct RolloutChoice {
    RolloutTake take = RolloutTake::Release;
    // For Previous and Stay: one sentence of why, for the log.
    std::string why;
};

// What an installation that applied `appliedVersion` (0: none yet) and drew `draw` (nothing: it
// could keep none, and counts as outside) takes of `manifest`; `attended`: the user asked for
// this run. An installation that holds no release yet takes the previous one when it is named,
// else the release: staying would leave it with nothing. A pure function; any thread.
RolloutChoice chooseRollout(const Manifest& manifest, bool attended, std::int64_t appliedVersion,
                            std::optional<int> draw);
