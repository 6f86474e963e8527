/*
 * Finds the program's directory by cutting a path after its last separator, trying argv[0] first
 * and the executable's own path second.
 */
#include "shell/program_dir.h"

#include "platform/platform.h"

namespace {

std::string directoryPart(const std::string& path) {
    // Windows takes "/" as a separator as well as its own "\".
    const char* separators = platform::kSeparator == '\\' ? "\\/" : "/";
    std::string::size_type last = path.find_last_of(separators);
    if (last == std::string::npos) return {};
    // Keeping the separator makes "/app" give "/" rather than an empty string, which would mean no
    // directory.
    return path.substr(0, last + 1);
}

}  // namespace

std::string findProgramDir(const char* argv0) {
    std::string dir = directoryPart(argv0 != nullptr ? argv0 : "");
    if (dir.empty()) dir = directoryPart(platform::executablePath());
    if (dir.empty()) return {};
    std::string absolute = platform::absolutePath(dir);
    if (absolute.empty()) return {};
    if (absolute.back() != platform::kSeparator) absolute += platform::kSeparator;
    return absolute;
}
