#include "base/host_ini_line.h"

#include <cctype>

#include "base/debug_log.h"

namespace {

constexpr const char* kSchemes[] = {"https", "http", "ftp", "ftpes", "ftps"};
constexpr const char* kSchemeList = "https://, http://, ftp://, ftpes:// or ftps://";

bool knownScheme(std::string_view scheme) {
    for (std::string_view known : kSchemes) {
        if (known.size() != scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < known.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(scheme[i])) == known[i];
        if (same) return true;
    }
    return false;
}

// What the line holds that no URL may: a space would end the URL where libcurl reads it, and an
// editor's stray tab or CR is invisible on screen.
bool holdsBlankOrControl(std::string_view line) {
    for (char c : line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

HostIniLine checkHostIniLine(std::string_view line) {
    HostIniLine checked;
    if (line.empty()) {
        checked.problem = "the line is empty";
        return checked;
    }
    std::string quoted = "\"" + maskUrl(std::string(line)) + "\"";
    if (holdsBlankOrControl(line)) {
        checked.problem = quoted + " holds a space or a control character";
        return checked;
    }
    std::string_view::size_type scheme = line.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
        checked.problem = quoted + " names no scheme: a URL begins with " + std::string(kSchemeList);
        return checked;
    }
    if (!knownScheme(line.substr(0, scheme))) {
        checked.problem = quoted + " has an unknown scheme \"" + std::string(line.substr(0, scheme)) + "\": a URL begins with " +
                          std::string(kSchemeList);
        return checked;
    }
    std::string_view rest = line.substr(scheme + 3);
    if (rest.empty() || rest[0] == '/') {
        checked.problem = quoted + " names no host";
        return checked;
    }
    checked.url = std::string(line);
    if (checked.url.back() != '/') {
        checked.url += '/';
        checked.slashAdded = true;
    }
    return checked;
}
