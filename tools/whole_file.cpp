/*
 * Moves whole files between disk and a string in binary mode, so no line endings are translated. A
 * write fills a temporary that must be closed before it is renamed over the target.
 */
#include "whole_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Copies the UTF-8 bytes out of char8_t, which std::string cannot take directly.
std::string textOf(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string readWholeFile(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + textOf(path);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return "cannot read " + textOf(path);
    text = content.str();
    return "";
}

std::string writeWholeFile(const fs::path& target, const std::string& text) {
    fs::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushed before the test, because a full disk may show only when buffered bytes go out.
        out.flush();
        if (!out) return "cannot write " + textOf(temporary);
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return "cannot rename " + textOf(temporary) + " to " + textOf(target);
    }
    return "";
}
