// The program's fixed texts: the log lines that never vary, the window's captions, and the steps
// whose names begin the other lines of the log.
//
// Their spelling, "backgrund" included, is the program's own text: people read these lines and
// captions, and scripts compare logs of two runs line by line. A change here changes every log
// and every window, so none is made by accident (tests/log_texts_test.cpp holds each one).
#pragma once

// Lines logged whole, each once at its moment of a run.
inline constexpr char LOG_SDL_INITIALIZED[] = "SDL initialized";
inline constexpr char LOG_CURL_INITIALIZED[] = "curl initialized";
inline constexpr char LOG_WINDOW_INITIALIZED[] = "Window initialized";
inline constexpr char LOG_ALL_INITIALIZATION_OK[] = "All initialization OK";
inline constexpr char LOG_BACKGROUND_MISSING[] = "backgrund was not found - starting update";
inline constexpr char LOG_UPDATE_PRESSED[] = "Update Pressed";
inline constexpr char LOG_STOP_PRESSED[] = "Stop Pressed";
inline constexpr char LOG_EXIT_PRESSED[] = "Exit Pressed";
// The window's V key: a check of the files against the release installed.
inline constexpr char LOG_VERIFY_PRESSED[] = "Verify Pressed";
inline constexpr char LOG_CURL_CLOSED[] = "curl closed";
inline constexpr char LOG_SDL_CLOSED[] = "SDL closed";
inline constexpr char LOG_CURL_OPTIONS_SET[] = "downloadThread: curl options set";
inline constexpr char LOG_TOTALSIZE_FOUND[] = "downloadThread: totalsize found";
inline constexpr char LOG_FILELIST_PARSED[] = "downloadThread: filelist parsed";
inline constexpr char LOG_DOWNLOAD_DONE[] = "downloadThread: done";

// The one line of a run whose release is not all on the servers yet (its entry point went up
// before its files), in parts around the version, the count of files, the first of them with the
// last server's answer, and the version here: "downloadThread: release 9 is not fully published
// yet: no mirror has 3 of its files (the first: data/new.pak: HTTP 404: the server has no such
// file); staying at version 8".
inline constexpr char LOG_UNPUBLISHED_RELEASE[] = "downloadThread: release ";
inline constexpr char LOG_UNPUBLISHED_NO_MIRROR_HAS[] = " is not fully published yet: no mirror has ";
inline constexpr char LOG_UNPUBLISHED_OF_ITS_FILES[] = " of its files (the first: ";
inline constexpr char LOG_UNPUBLISHED_STAYING_AT[] = "); staying at ";
inline constexpr char LOG_UNPUBLISHED_VERSION[] = "version ";
inline constexpr char LOG_UNPUBLISHED_AS_IT_WAS[] = "what is here";

// Logged after the walking pass's step, then the subdirectory's URL as a line of its own.
inline constexpr char LOG_NEW_DIRECTORY_ENTERED[] = "new directory entered:";
// Followed by the local name of the file whose download begins.
inline constexpr char LOG_DOWNLOADING[] = "Downloading ";

// The window's captions; the last two are followed by a file name.
inline constexpr char CAPTION_BACKGROUND_MISSING[] = "Fatal error - starting autoupdate";
inline constexpr char CAPTION_CHECKING_FILELIST[] = "Checking filelist";
inline constexpr char CAPTION_COMPARING_FILES[] = "Comparing files";
inline constexpr char CAPTION_ALL_FILES_UPDATED[] = "All files updated";
inline constexpr char CAPTION_UPDATE_INCOMPLETE[] = "Update incomplete - see debug.log";
inline constexpr char CAPTION_DOWNLOADING[] = "Downloading ";
inline constexpr char CAPTION_EXTRACTING[] = "Extracting ";
// A check of the installed files against the release they are at, and its two ends.
inline constexpr char CAPTION_VERIFYING[] = "Verifying files";
inline constexpr char CAPTION_VERIFIED[] = "All files verified";
inline constexpr char CAPTION_VERIFY_FOUND[] = "Files differ from the release - see debug.log";
// After Shift+Update put the release before back.
inline constexpr char CAPTION_PREVIOUS_RESTORED[] = "Previous release restored";

// The steps a log line belongs to, each logged by logStep (base/debug_log.h) as "<step>: <text>".
// A line names the step it belongs to even when a helper of that step writes it.
namespace step {
// Start-up and shutdown on the main thread: the program directory, what an earlier run left,
// the lock, the configuration's mirrors.
inline constexpr char startUp[] = "startUp";
// Reading the base URL from bin/host.ini.
inline constexpr char loadBaseUrl[] = "loadBaseUrl";
// The window's event loop on the main thread.
inline constexpr char runEventLoop[] = "runEventLoop";
// Starting the worker thread that runs an update.
inline constexpr char startWorker[] = "startWorker";
// One update run as a whole: its start, its manifest and what it stores, its end.
inline constexpr char downloadThread[] = "downloadThread";
// The size survey: the first walk over the remote tree.
inline constexpr char getTotalSize[] = "getTotalSize";
// The synchronisation pass: the second walk, which fetches what differs.
inline constexpr char parseFileList[] = "parseFileList";
// Fetching one file into its place.
inline constexpr char downloadFile[] = "downloadFile";
// Checking and unpacking one archive with tar.
inline constexpr char extractArchive[] = "extractArchive";
// Receiving one listing or file whole into memory.
inline constexpr char fetchIntoBuffer[] = "fetchIntoBuffer";
// The pool of connections that carries the transfers.
inline constexpr char transferPool[] = "transferPool";
// The HTTP server set: which of its mirrors serve the run.
inline constexpr char httpSource[] = "httpSource";
// Reading the lines of an FTP directory listing.
inline constexpr char scanListing[] = "scanListing";
// Reading the configuration's other files beside host.ini (bin/ca.pem).
inline constexpr char loadConfig[] = "loadConfig";
// Asking whether an update is waiting, fetching nothing (--check).
inline constexpr char checkForUpdate[] = "checkForUpdate";
// Opening the window and what it draws with.
inline constexpr char openWindow[] = "openWindow";
// Launching the post-install script after an update.
inline constexpr char runPostInstall[] = "runPostInstall";
// Removing what the release applied before had and this one no longer has.
inline constexpr char removeDroppedFiles[] = "removeDroppedFiles";
// Checking the installed files against the release they are at (--verify, and the window's V key).
inline constexpr char verifyTree[] = "verifyTree";
// Fetching again what the check found changed or missing, and nothing else (--repair).
inline constexpr char repairTree[] = "repairTree";
// Putting a run's fetched files in place together, once every one is there.
inline constexpr char switchRelease[] = "switchRelease";
// Putting the release before the last switch back (--restore-previous, Shift+Update).
inline constexpr char restorePrevious[] = "restorePrevious";
}  // namespace step
