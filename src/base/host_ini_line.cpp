#include "base/host_ini_line.h"

#include <cctype>

#include "base/debug_log.h"

namespace {

// Kept in lower case, because knownScheme folds only the line's characters before it compares.
constexpr const char* kSchemes[] = {"https", "http", "ftp", "ftpes", "ftps"};
constexpr const char* kSchemeList = "https://, http://, ftp://, ftpes:// or ftps://";

bool knownScheme(std::string_view scheme) {
    for (std::string_view known : kSchemes) {
        // Equal lengths keep the index below inside both texts, and stop "http" from matching the
        // front of "https".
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
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // a space without this cast.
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
    // Masked before it goes into a message, so the problems built from it show no password.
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

namespace {

// `prefix` must be in lower case, since only `text` is folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool isPathSeparator(char c) {
    return c == '/' || c == '\\';
}

// A path the platform takes as rooted: POSIX's "/", a share's "\\server", a drive's "D:\".
bool isRootedPath(std::string_view line) {
    if (!line.empty() && line[0] == '/') return true;
    if (line.size() >= 2 && line[0] == '\\' && line[1] == '\\') return true;
    // The length is tested first so that the three indexes exist. "D:game" is not rooted: Windows
    // reads it from that drive's current directory.
    return line.size() >= 3 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':' &&
           isPathSeparator(line[2]);
}

// Unlike holdsBlankOrControl this lets a space through, as folder names hold them.
bool holdsControl(std::string_view text) {
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < ' ' || byte == 0x7F) return true;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path a file:// URL names, its escapes decoded; "" or why not into `problem`.
std::string pathOfFileUrl(std::string_view url, std::string& problem) {
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.size() == rest.size()) {
        problem = "names no directory after its host";
        return "";
    }
    rest.remove_prefix(host.size());
    std::string path;
    // file://server/share/ names a share; file:///, file://localhost/ this machine.
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) path = "//" + std::string(host);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // An escape cut off by the end of the text, such as "%4", gives -1 for both digits, so
        // nothing is read past the end.
        int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
        char decoded = static_cast<char>(high * 16 + low);
        // A decoded "/" would add a directory level that the URL does not show, so "%2F" is
        // refused along with control characters such as "%00".
        if (high < 0 || low < 0 || decoded == '/' || holdsControl(std::string_view(&decoded, 1))) {
            problem = "has an escape that names no character of a path at character " +
                      std::to_string(8 + host.size() + i);
            return "";
        }
        path += decoded;
        // The loop's own step passes the third character of the escape.
        i += 2;
    }
    // file:///D:/game/ is the drive's directory, not one below "/".
    if (host.empty() && path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
        path[2] == ':')
        path.erase(0, 1);
    return path;
}

}  // namespace

LocalCopyLine checkLocalCopyLine(std::string_view line) {
    LocalCopyLine checked;
    const bool fileUrl = startsWithNoCase(line, "file://");
    // Returned with `local` false and no problem: the line is not refused, just not a path.
    if (!fileUrl && !isRootedPath(line)) return checked;
    checked.local = true;
    const std::string quoted = "\"" + std::string(line) + "\"";
    if (holdsControl(line)) {
        checked.problem = quoted + " holds a control character";
        return checked;
    }
    std::string path = std::string(line);
    if (fileUrl) {
        std::string problem;
        path = pathOfFileUrl(line, problem);
        if (!problem.empty()) {
            checked.problem = quoted + " " + problem;
            return checked;
        }
    }
    // The path has a character here, as a rooted line and a decoded URL path both do. The added
    // separator follows the path's own style: "D:\game" gets "\", "/mnt/share" gets "/".
    if (!isPathSeparator(path.back())) path += path.find('\\') != std::string::npos ? '\\' : '/';
    checked.path = path;
    return checked;
}
