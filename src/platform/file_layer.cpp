#include "platform/file_layer.h"

namespace platform {

namespace {

class Disk final : public FileLayer {
public:
    std::optional<std::int64_t> fileSize(const std::string& path) override { return platform::fileSize(path); }
    bool isDirectory(const std::string& path) override { return platform::isDirectory(path); }
    bool makeDir(const std::string& path) override { return platform::makeDir(path); }
    std::string beginReplacement(const std::string& path, PendingFile& file) override {
        return platform::beginReplacement(path, file);
    }
    std::string resumeReplacement(const std::string& path, const KeptPart& kept, PendingFile& file) override {
        return platform::resumeReplacement(path, kept, file);
    }
    std::string finishReplacement(PendingFile& file) override { return platform::finishReplacement(file); }
    std::string stageReplacement(PendingFile& file) override { return platform::stageReplacement(file); }
    std::unique_ptr<ReadOnlyFile> openForReading(const std::string& path) override {
        return std::make_unique<ReadOnlyFile>(path);
    }
    bool removeFile(const std::string& path) override { return platform::removeFile(path); }
    bool removeEmptyDirectory(const std::string& path) override { return platform::removeEmptyDirectory(path); }
    bool executeBitAgrees(const std::string& path, ExecuteBit bit) override {
        return platform::executeBitAgrees(path, bit);
    }
    std::string setExecuteBit(const std::string& path, ExecuteBit bit) override {
        return platform::setExecuteBit(path, bit);
    }
    Process launchHidden(const std::string& program, const std::string& parameters, const ReadOnlyFile* input,
                         const std::string& directory) override {
        return platform::launchHidden(program, parameters, input, directory);
    }
};

}  // namespace

FileLayer& disk() {
    static Disk real;
    return real;
}

}  // namespace platform
