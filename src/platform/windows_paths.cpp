// Text and paths as Windows' wide calls take them. Plain C++ on every platform: the Windows layer
// converts here and nowhere else, and the tests check the rules on both.
#include "platform/platform.h"

#include <vector>

namespace platform {

namespace {

// The code point that starts at `text[i]`, with `i` moved past it; -1 when the bytes there are
// not a valid UTF-8 sequence.
long decodeOne(std::string_view text, std::size_t& i) {
    unsigned char lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int more = 0;
    long value = 0;
    long smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, value = lead & 0x07, smallest = 0x10000;
    } else {
        return -1;
    }
    for (int k = 0; k < more; ++k) {
        if (i >= text.size()) return -1;
        unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3F);
        ++i;
    }
    // Overlong forms would give one name two spellings; surrogates are no characters of their own.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    return value;
}

void encodeOne(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool startsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (isSeparator(prefix[i]) ? !isSeparator(text[i]) : text[i] != prefix[i]) return false;
    }
    return true;
}

// An absolute path's root, written as the result has it ("C:\", "\\server\share\"), and what
// follows it; `root` stays empty for a path that is not absolute.
struct Rooted {
    std::string root;
    std::string_view rest;
};

// The part of `text` up to its next separator, and `text` moved past that separator.
std::string_view takeComponent(std::string_view& text) {
    std::size_t end = 0;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    std::string_view part = text.substr(0, end);
    text = text.substr(end < text.size() ? end + 1 : end);
    return part;
}

Rooted rootOf(std::string_view path) {
    Rooted rooted;
    bool unc = false;
    if (startsWith(path, "\\\\?\\UNC\\")) {
        path = path.substr(8);
        unc = true;
    } else if (startsWith(path, "\\\\?\\")) {
        path = path.substr(4);
    } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        path = path.substr(2);
        unc = true;
    }
    if (unc) {
        std::string_view server = takeComponent(path);
        std::string_view share = takeComponent(path);
        if (server.empty() || share.empty()) return rooted;
        rooted.root = "\\\\" + std::string(server) + "\\" + std::string(share) + "\\";
        rooted.rest = path;
        return rooted;
    }
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
        rooted.root = std::string(1, path[0]) + ":\\";
        rooted.rest = path.substr(2);
    }
    return rooted;
}

// Adds the components of `rest` to `parts`, "." dropped and ".." taking the last one away.
void addComponents(std::string_view rest, std::vector<std::string_view>& parts) {
    while (!rest.empty()) {
        std::string_view part = takeComponent(rest);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
}

// How many UTF-16 units the UTF-8 `text` takes: one for each character, two past U+FFFF.
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if ((byte & 0xF8) == 0xF0) ++units;
    }
    return units;
}

}  // namespace

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (decodeOne(text, i) < 0) return false;
    }
    return true;
}

std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        long c = decodeOne(text, i);
        if (c < 0) return std::nullopt;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return out;
}

std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        encodeOne(c, out);
    }
    return out;
}

std::string windowsAbsolutePath(std::string_view base, std::string_view path) {
    Rooted rooted = rootOf(path);
    std::vector<std::string_view> parts;
    if (rooted.root.empty()) {
        Rooted from = rootOf(base);
        if (from.root.empty()) return {};
        rooted.root = from.root;
        if (path.empty() || !isSeparator(path[0])) addComponents(from.rest, parts);
        rooted.rest = path;
    }
    addComponents(rooted.rest, parts);
    std::string absolute = rooted.root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) absolute += '\\';
        absolute += parts[i];
    }
    return absolute;
}

std::string windowsCallPath(const std::string& absolute) {
    if (utf16Length(absolute) <= kLongestPlainPath) return absolute;
    if (startsWith(absolute, "\\\\?\\")) return absolute;
    if (startsWith(absolute, "\\\\")) return "\\\\?\\UNC\\" + absolute.substr(2);
    return "\\\\?\\" + absolute;
}

}  // namespace platform
