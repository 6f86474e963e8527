#include "shell/program_dir.h"

#include "platform/platform.h"

std::string programDir;

namespace {

std::string directoryPart(const std::string& path) {
    std::string::size_type last = path.rfind(platform::kSeparator);
    if (last == std::string::npos) return {};
    return path.substr(0, last + 1);
}

}  // namespace

bool isProgramFile(const std::string& name) {
    return platform::sameName(name, LOG_FILE_NAME) || platform::sameName(name, LOCK_FILE_NAME);
}

std::string findProgramDir(const char* argv0) {
    std::string dir = directoryPart(argv0 != nullptr ? argv0 : "");
    if (dir.empty()) dir = directoryPart(platform::executablePath());
    if (dir.empty()) return {};
    std::string absolute = platform::absolutePath(dir);
    if (absolute.empty()) return {};
    if (absolute.back() != platform::kSeparator) absolute += platform::kSeparator;
    return absolute;
}
