// The file calls the walk, the download and the extraction make, behind one seam so that a test
// can stand in for the disk and see every path. Each call names its file by a path from the
// program directory ("docs/readme.txt"; "" is the program directory itself), never by where a
// current directory happens to be: the process's own is the program directory from start-up on,
// and nothing here can move it. disk() is the real one; tests/support/recording_files.h is the
// double. Every function may be called from the update thread; the real one from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_mode.h"
#include "platform/platform.h"

namespace platform {

class FileLayer {
public:
    virtual ~FileLayer() = default;

    // Size of the regular file at `path`; nothing when there is none (see platform::fileSize).
    [[nodiscard]] virtual std::optional<std::int64_t> fileSize(const std::string& path) = 0;
    // True when `path` is a directory (a link to one does not count).
    [[nodiscard]] virtual bool isDirectory(const std::string& path) = 0;
    // Makes the directory `path`; true when it was made or already is one. On failure the reason
    // is in lastErrorText.
    [[nodiscard]] virtual bool makeDir(const std::string& path) = 0;
    // Opens the temporary that will replace the file `path` (see platform::beginReplacement).
    [[nodiscard]] virtual std::string beginReplacement(const std::string& path, PendingFile& file) = 0;
    // Opens a part kept after a stop again to append to, for the file `path` (see
    // platform::resumeReplacement).
    [[nodiscard]] virtual std::string resumeReplacement(const std::string& path, const KeptPart& kept,
                                                        PendingFile& file) = 0;
    // Renames a whole temporary over its file (see platform::finishReplacement).
    [[nodiscard]] virtual std::string finishReplacement(PendingFile& file) = 0;
    // Closes a whole temporary and writes it down as staged for a switch (see
    // platform::stageReplacement); finishReplacement renames it in later.
    [[nodiscard]] virtual std::string stageReplacement(PendingFile& file) = 0;
    // Opens `path` for reading only; the file says whether it opened.
    [[nodiscard]] virtual std::unique_ptr<ReadOnlyFile> openForReading(const std::string& path) = 0;
    // Removes the file `path`; false when it could not (lastErrorText says why).
    [[nodiscard]] virtual bool removeFile(const std::string& path) = 0;
    // Removes the directory `path` when it is empty (see platform::removeEmptyDirectory).
    [[nodiscard]] virtual bool removeEmptyDirectory(const std::string& path) = 0;
    // Whether the file `path` is executable or not as `bit` asks, and makes it so
    // (platform/file_mode.h).
    [[nodiscard]] virtual bool executeBitAgrees(const std::string& path, ExecuteBit bit) = 0;
    [[nodiscard]] virtual std::string setExecuteBit(const std::string& path, ExecuteBit bit) = 0;
    // Starts `program` in the directory `directory` (see platform::launchHidden).
    [[nodiscard]] virtual Process launchHidden(const std::string& program, const std::string& parameters,
                                               const ReadOnlyFile* input, const std::string& directory) = 0;
};

// The real disk: each call is the platform call of the same name.
FileLayer& disk();

}  // namespace platform
