// Listing a directory through the standard library, which speaks each system's own calls (wide
// ones on Windows) when names go in and out as UTF-8.
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace platform {

namespace {

std::filesystem::path fromUtf8(const std::string& name) {
    std::u8string text(name.begin(), name.end());
    return std::filesystem::path(text.empty() ? u8"." : text);
}

std::string toUtf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& name, std::string& error) {
    std::error_code failure;
    std::filesystem::directory_iterator entries(fromUtf8(name), failure);
    std::vector<DirectoryEntry> listed;
    for (; !failure && entries != std::filesystem::directory_iterator(); entries.increment(failure)) {
        DirectoryEntry entry;
        entry.name = toUtf8(entries->path().filename());
        // The entry's own type: a link is never taken for what it leads to.
        std::error_code typeFailure;
        std::filesystem::file_status status = entries->symlink_status(typeFailure);
        if (!typeFailure && std::filesystem::is_regular_file(status)) entry.kind = DirectoryEntry::Kind::File;
        if (!typeFailure && std::filesystem::is_directory(status)) entry.kind = DirectoryEntry::Kind::Directory;
        listed.push_back(std::move(entry));
    }
    if (failure) {
        error = "list(" + (name.empty() ? std::string(".") : name) + "): " + failure.message();
        return std::nullopt;
    }
    return listed;
}

}  // namespace platform
