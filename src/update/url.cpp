#include "update/url.h"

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

}  // namespace

std::string appendName(const std::string& directoryUrl, std::string_view name) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string url;
    url.reserve(directoryUrl.size() + name.size());
    url += directoryUrl;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (needsEncoding(byte)) {
            url += '%';
            url += HEX_DIGITS[byte >> 4];
            url += HEX_DIGITS[byte & 0x0F];
        } else {
            url += c;
        }
    }
    return url;
}
