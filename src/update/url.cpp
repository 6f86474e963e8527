#include "update/url.h"

namespace {

// libcurl refuses a raw space, and '%', '#' and '?' would change what the URL means; control
// bytes and bytes outside ASCII are encoded so that the URL stays plain ASCII.
bool needsEncoding(unsigned char byte) {
    return byte <= 0x20 || byte >= 0x7f || byte == '%' || byte == '#' || byte == '?';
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

std::string childDirectoryUrl(const std::string& url, const std::string& name) {
    return appendName(url, name) + "/";
}
