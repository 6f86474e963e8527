#include "source/url.h"

namespace {

// Only the characters that never mean anything in a URL (RFC 3986's unreserved ones) go as they
// are. libcurl refuses a raw space, "%", "#" and "?" would change what the URL means, ";type=a"
// would switch the transfer to ASCII, "/" would split the name; encoding the rest of the
// reserved characters too leaves nothing for a server or a library to read into a name.
bool needsEncoding(unsigned char byte) {
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    return !unreserved;
}

// True for ftp://, ftps:// and ftpes:// URLs, whatever the case of the scheme.
bool isFtpUrl(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos || scheme < 3) return false;
    for (std::string::size_type i = 0; i < 3; ++i) {
        if ((url[i] | 0x20) != "ftp"[i]) return false;
    }
    return true;
}

// True when the URL names the server's top directory: nothing after the "/" that ends the host.
bool isTopDirectory(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path != std::string::npos && path + 1 == url.size();
}

void appendEncoded(std::string& url, std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (needsEncoding(byte)) {
            url += '%';
            url += HEX_DIGITS[byte >> 4];
            url += HEX_DIGITS[byte & 0x0F];
        } else {
            url += c;
        }
    }
}

}  // namespace

std::string appendName(const std::string& directoryUrl, std::string_view name) {
    std::string url;
    url.reserve(directoryUrl.size() + name.size() + 4);
    url += directoryUrl;
    // vsftpd and ProFTPD read a path that begins with "~" as a home directory, so a name that
    // would begin the path goes behind "./"; libcurl keeps an encoded "." where it would drop
    // "./" itself. An HTTP host has no home directories, and one that takes the path as a key
    // (an object store) would look for "./~name" and find nothing.
    if (!name.empty() && name[0] == '~' && isFtpUrl(directoryUrl) && isTopDirectory(directoryUrl)) url += "%2E/";
    appendEncoded(url, name);
    return url;
}

std::string absolutePathForUrl(std::string_view path) {
    std::string url = "%2F";
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        appendEncoded(url, path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        url += '/';
        path.remove_prefix(slash + 1);
    }
    return url;
}

std::string childDirectoryUrl(const std::string& url, const std::string& name) {
    return appendName(url, name) + "/";
}
