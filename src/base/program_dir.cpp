#include "base/program_dir.h"

#include "platform/platform.h"

std::string programDir;

namespace {

std::string directoryPart(const std::string& path) {
    // Windows takes "/" as a separator as well as its own "\".
    const char* separators = platform::kSeparator == '\\' ? "\\/" : "/";
    std::string::size_type last = path.find_last_of(separators);
    if (last == std::string::npos) return {};
    return path.substr(0, last + 1);
}

}  // namespace

bool isProgramFile(const std::string& name) {
    for (const char* own : RUNNING_PROGRAM_FILES)
        if (platform::sameName(name, own)) return true;
    return false;
}

std::string findProgramDir(const std::string& executable, const char* argv0) {
    // The executable itself, every link resolved: started through a link elsewhere, the program
    // still lives beside its own files.
    std::string dir = directoryPart(executable);
    if (dir.empty()) {
        std::string started = argv0 != nullptr ? argv0 : "";
        if (!directoryPart(started).empty()) dir = directoryPart(platform::absolutePath(started));
    }
    if (dir.empty()) return {};
    std::string absolute = platform::absolutePath(dir);
    if (absolute.empty()) return {};
    if (absolute.back() != platform::kSeparator) absolute += platform::kSeparator;
    return absolute;
}
