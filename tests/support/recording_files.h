// A stand-in for the disk in tests of the walk, the download and the extraction, in the manner of
// ninja's VirtualFileSystem: every call of the file layer is written down with the path it names
// and the process's current directory at that moment, then done on the real disk so that the run
// goes on as it would. It offers what platform::FileLayer offers and nothing else: there is no
// call that could move the current directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/file_layer.h"

class RecordingFiles : public platform::FileLayer {
public:
    struct Call {
        std::string what;  // the layer's function, e.g. "makeDir"
        std::string path;  // the path it was given (for finishReplacement the file it replaces;
                           // for launchHidden the directory)
        std::string currentDir;  // platform::currentDir() when it was called
    };

    // Called after each call is written down, on the thread that made it; a test may ask for a
    // stop there.
    std::function<void(const Call&)> onCall;

    // What was called so far, in order. The runs call the layer from their own thread alone; read
    // this once they have ended.
    std::vector<Call> calls() const { return calls_; }

    std::optional<std::int64_t> fileSize(const std::string& path) override;
    bool isDirectory(const std::string& path) override;
    bool makeDir(const std::string& path) override;
    std::string beginReplacement(const std::string& path, platform::PendingFile& file) override;
    std::string resumeReplacement(const std::string& path, const platform::KeptPart& kept,
                                  platform::PendingFile& file) override;
    std::string finishReplacement(platform::PendingFile& file) override;
    std::string stageReplacement(platform::PendingFile& file) override;
    std::unique_ptr<platform::ReadOnlyFile> openForReading(const std::string& path) override;
    bool removeFile(const std::string& path) override;
    bool removeEmptyDirectory(const std::string& path) override;
    bool executeBitAgrees(const std::string& path, platform::ExecuteBit bit) override;
    std::string setExecuteBit(const std::string& path, platform::ExecuteBit bit) override;
    platform::Process launchHidden(const std::string& program, const std::string& parameters,
                                   const platform::ReadOnlyFile* input, const std::string& directory) override;

private:
    void record(const char* what, const std::string& path);

    std::vector<Call> calls_;
};
