/*
 * Writes down each call of the file layer through record() and then passes it on to
 * platform::disk(), returning that result unchanged. A test therefore sees the order of calls and
 * the current directory at each one, while the files really change.
 */
#include "support/recording_files.h"

// Runs before the disk is touched, so failed operations are listed too, and onCall sees the disk
// as it was before the call. The reference given to onCall points into calls_ and may dangle after
// the next call, so a test that keeps it must copy it.
void RecordingFiles::record(const char* what, const std::string& path) {
    calls_.push_back({what, path, platform::currentDir()});
    if (onCall) onCall(calls_.back());
}

std::optional<std::int64_t> RecordingFiles::fileSize(const std::string& path) {
    record("fileSize", path);
    return platform::disk().fileSize(path);
}

bool RecordingFiles::isDirectory(const std::string& path) {
    record("isDirectory", path);
    return platform::disk().isDirectory(path);
}

bool RecordingFiles::makeDir(const std::string& path) {
    record("makeDir", path);
    return platform::disk().makeDir(path);
}

std::string RecordingFiles::beginReplacement(const std::string& path, platform::PendingFile& file) {
    record("beginReplacement", path);
    return platform::disk().beginReplacement(path, file);
}

std::string RecordingFiles::resumeReplacement(const std::string& path, const platform::KeptPart& kept,
                                              platform::PendingFile& file) {
    record("resumeReplacement", path);
    return platform::disk().resumeReplacement(path, kept, file);
}

std::string RecordingFiles::stageReplacement(platform::PendingFile& file) {
    // There is no path argument here, so the name comes from the pending file, read before the
    // disk layer can change it.
    record("stageReplacement", file.name);
    return platform::disk().stageReplacement(file);
}

std::string RecordingFiles::finishReplacement(platform::PendingFile& file) {
    record("finishReplacement", file.name);
    return platform::disk().finishReplacement(file);
}

std::unique_ptr<platform::ReadOnlyFile> RecordingFiles::openForReading(const std::string& path) {
    record("openForReading", path);
    return platform::disk().openForReading(path);
}

bool RecordingFiles::removeFile(const std::string& path) {
    record("removeFile", path);
    return platform::disk().removeFile(path);
}

bool RecordingFiles::removeEmptyDirectory(const std::string& path) {
    record("removeEmptyDirectory", path);
    return platform::disk().removeEmptyDirectory(path);
}

bool RecordingFiles::executeBitAgrees(const std::string& path, platform::ExecuteBit bit) {
    record("executeBitAgrees", path);
    return platform::disk().executeBitAgrees(path, bit);
}

std::string RecordingFiles::setExecuteBit(const std::string& path, platform::ExecuteBit bit) {
    record("setExecuteBit", path);
    return platform::disk().setExecuteBit(path, bit);
}

platform::Process RecordingFiles::launchHidden(const std::string& program, const std::string& parameters,
                                               const platform::ReadOnlyFile* input, const std::string& directory) {
    // Only the directory is kept; the program and its parameters do not appear in the list.
    record("launchHidden", directory);
    return platform::disk().launchHidden(program, parameters, input, directory);
}
