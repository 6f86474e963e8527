// What a run does with the signed manifest at its start and at its end.
#pragma once

class LocalIndex;
class Run;
class RunLog;
class RunManifest;

// Start of a run. Without a key: true at once.
// With one: fetches MANIFEST_NAME and MANIFEST_SIGNATURE_NAME from the run's base URL and checks
// them (checkManifest) against the keys trusted here (key_store.h), today's date and the version
// stored here; true when the run may go on under that manifest, logged as "downloadThread:
// manifest version <n> verified". Otherwise logs "downloadThread: manifest refused: " and why,
// counts an error and returns false; a stop returns false with nothing logged. A manifest that
// names a new key stores it at once, logged as "downloadThread: key rotated: ...", and one newer
// than the version stored here raises that version at once, both before anything of it is
// written, so they hold whatever becomes of the run (a failure to store either is logged as
// "downloadThread: cannot store the keys trusted: " or "... the version applied: " and why, and
// ends the run). A run that only looks (RunConfig::lookOnly) stores neither.
bool loadRunManifest(Run& run);

// At the end of a run under a manifest: writes `index` (the run's local index; null: none, nothing
// written) of what the files hold, with the files `current` holds. A failure is logged and
// counted on `runLog`.
void storeLocalIndex(LocalIndex* index, const RunManifest& current, RunLog& runLog);

// At the end of a run that met no error: stores the manifest and its version (version_store.h).
// A failure is logged and counted on `runLog`. Nothing without a manifest.
void storeRunManifest(const RunManifest& current, RunLog& runLog);
