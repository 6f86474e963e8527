#include <gtest/gtest.h>

#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "support/line_end.h"
#include "support/temp_dir.h"

namespace {

// Each fixed text against the words the log and the window have always shown: an edit of the
// header, a typo fixed or a space lost, fails here before it changes a log anyone compares.
TEST(LogTexts, AreTheProgramsFixedWords) {
    struct Case {
        const char* name;
        const char* constant;
        const char* expected;
    } cases[] = {
        {"LOG_SDL_INITIALIZED", LOG_SDL_INITIALIZED, "SDL initialized"},
        {"LOG_CURL_INITIALIZED", LOG_CURL_INITIALIZED, "curl initialized"},
        {"LOG_WINDOW_INITIALIZED", LOG_WINDOW_INITIALIZED, "Window initialized"},
        {"LOG_ALL_INITIALIZATION_OK", LOG_ALL_INITIALIZATION_OK, "All initialization OK"},
        // The misspelling is part of the line.
        {"LOG_BACKGROUND_MISSING", LOG_BACKGROUND_MISSING, "backgrund was not found - starting update"},
        {"LOG_UPDATE_PRESSED", LOG_UPDATE_PRESSED, "Update Pressed"},
        {"LOG_STOP_PRESSED", LOG_STOP_PRESSED, "Stop Pressed"},
        {"LOG_EXIT_PRESSED", LOG_EXIT_PRESSED, "Exit Pressed"},
        {"LOG_VERIFY_PRESSED", LOG_VERIFY_PRESSED, "Verify Pressed"},
        {"LOG_CURL_CLOSED", LOG_CURL_CLOSED, "curl closed"},
        {"LOG_SDL_CLOSED", LOG_SDL_CLOSED, "SDL closed"},
        {"LOG_CURL_OPTIONS_SET", LOG_CURL_OPTIONS_SET, "downloadThread: curl options set"},
        {"LOG_TOTALSIZE_FOUND", LOG_TOTALSIZE_FOUND, "downloadThread: totalsize found"},
        {"LOG_FILELIST_PARSED", LOG_FILELIST_PARSED, "downloadThread: filelist parsed"},
        {"LOG_DOWNLOAD_DONE", LOG_DOWNLOAD_DONE, "downloadThread: done"},
        {"LOG_NEW_DIRECTORY_ENTERED", LOG_NEW_DIRECTORY_ENTERED, "new directory entered:"},
        // The parts of a release's one line while its files are not all up.
        {"LOG_UNPUBLISHED_RELEASE", LOG_UNPUBLISHED_RELEASE, "downloadThread: release "},
        {"LOG_UNPUBLISHED_NO_MIRROR_HAS", LOG_UNPUBLISHED_NO_MIRROR_HAS, " is not fully published yet: no mirror has "},
        {"LOG_UNPUBLISHED_OF_ITS_FILES", LOG_UNPUBLISHED_OF_ITS_FILES, " of its files (the first: "},
        {"LOG_UNPUBLISHED_STAYING_AT", LOG_UNPUBLISHED_STAYING_AT, "); staying at "},
        {"LOG_UNPUBLISHED_VERSION", LOG_UNPUBLISHED_VERSION, "version "},
        {"LOG_UNPUBLISHED_AS_IT_WAS", LOG_UNPUBLISHED_AS_IT_WAS, "what is here"},
        // Prefixes: the name follows without a space of its own.
        {"LOG_DOWNLOADING", LOG_DOWNLOADING, "Downloading "},
        {"CAPTION_BACKGROUND_MISSING", CAPTION_BACKGROUND_MISSING, "Fatal error - starting autoupdate"},
        {"CAPTION_CHECKING_FILELIST", CAPTION_CHECKING_FILELIST, "Checking filelist"},
        {"CAPTION_COMPARING_FILES", CAPTION_COMPARING_FILES, "Comparing files"},
        {"CAPTION_ALL_FILES_UPDATED", CAPTION_ALL_FILES_UPDATED, "All files updated"},
        {"CAPTION_UPDATE_INCOMPLETE", CAPTION_UPDATE_INCOMPLETE, "Update incomplete - see debug.log"},
        {"CAPTION_DOWNLOADING", CAPTION_DOWNLOADING, "Downloading "},
        {"CAPTION_EXTRACTING", CAPTION_EXTRACTING, "Extracting "},
        {"CAPTION_VERIFYING", CAPTION_VERIFYING, "Verifying files"},
        {"CAPTION_VERIFIED", CAPTION_VERIFIED, "All files verified"},
        {"CAPTION_VERIFY_FOUND", CAPTION_VERIFY_FOUND, "Files differ from the release - see debug.log"},
        {"CAPTION_PREVIOUS_RESTORED", CAPTION_PREVIOUS_RESTORED, "Previous release restored"},
        // The steps' names begin lines that scripts look for.
        {"step::startUp", step::startUp, "startUp"},
        {"step::loadBaseUrl", step::loadBaseUrl, "loadBaseUrl"},
        {"step::runEventLoop", step::runEventLoop, "runEventLoop"},
        {"step::startWorker", step::startWorker, "startWorker"},
        {"step::downloadThread", step::downloadThread, "downloadThread"},
        {"step::getTotalSize", step::getTotalSize, "getTotalSize"},
        {"step::parseFileList", step::parseFileList, "parseFileList"},
        {"step::downloadFile", step::downloadFile, "downloadFile"},
        {"step::extractArchive", step::extractArchive, "extractArchive"},
        {"step::fetchIntoBuffer", step::fetchIntoBuffer, "fetchIntoBuffer"},
        {"step::transferPool", step::transferPool, "transferPool"},
        {"step::httpSource", step::httpSource, "httpSource"},
        {"step::scanListing", step::scanListing, "scanListing"},
        {"step::runPostInstall", step::runPostInstall, "runPostInstall"},
        {"step::openWindow", step::openWindow, "openWindow"},
        {"step::loadConfig", step::loadConfig, "loadConfig"},
        {"step::checkForUpdate", step::checkForUpdate, "checkForUpdate"},
        {"step::removeDroppedFiles", step::removeDroppedFiles, "removeDroppedFiles"},
        {"step::verifyTree", step::verifyTree, "verifyTree"},
        {"step::repairTree", step::repairTree, "repairTree"},
        {"step::switchRelease", step::switchRelease, "switchRelease"},
        {"step::restorePrevious", step::restorePrevious, "restorePrevious"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.constant), std::string(c.expected));
    }
}

// A step's line is its name, ": " and the text, whole, with the log's line end, and nothing
// more: no second space, no lost colon, no line end inside.
TEST(LogStep, WritesTheStepColonAndTheText) {
    struct Case {
        const char* step;
        std::string text, expected;
    } cases[] = {
        {step::downloadThread, "done", "downloadThread: done"},
        {step::getTotalSize, LOG_NEW_DIRECTORY_ENTERED, "getTotalSize: new directory entered:"},
        // A text that itself holds ": " is taken as it is.
        {step::fetchIntoBuffer, "retrying ftp://h/a: 421", "fetchIntoBuffer: retrying ftp://h/a: 421"},
        {step::startUp, "", "startUp: "},
    };
    TempDir dir;
    openLog(dir / "debug.log");
    std::string expectedLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(stepLine(c.step, c.text), c.expected);
        logStep(c.step, c.text);
        expectedLog += c.expected + kLogLineEnd;
    }
    EXPECT_EQ(readFile(dir / "debug.log"), expectedLog);
    closeLog();
}

}  // namespace
