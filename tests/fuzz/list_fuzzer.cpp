// libFuzzer target: arbitrary bytes as a received listing. Besides the sanitizers' checks it
// asserts what the passes rely on in every entry the scan hands out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/debug_log.h"
#include "source/ftp/list_parser.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "major, minor" or "major,minor", any spaces after the comma.
bool deviceNumbers(std::string_view text) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    std::size_t minor = text.find_first_not_of(' ', comma + 1);
    return minor != std::string_view::npos && allDigits(text.substr(0, comma)) && allDigits(text.substr(minor));
}

bool dosStyle(const ListEntry& entry) {
    return !entry.date.empty() && entry.date[0] >= '0' && entry.date[0] <= '9';
}

// The entry written out again as one line of its own form. The CR stands for the line end a
// server sends; exactly that one is dropped again.
std::string lineFor(const ListEntry& entry) {
    if (dosStyle(entry)) return entry.date + " " + entry.size + " " + entry.name + "\r";
    return entry.mode + " 1 o g " + entry.size + " " + entry.date + " " + entry.name + "\r";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bad lines then go through the log's writing too, not only through their formatting.
    openLog("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view listing(reinterpret_cast<const char*>(data), size);
    std::size_t entries = 0;
    int bad = scanListing(listing.data(), listing.size(), [&](const ListEntry& entry) {
        ++entries;
        require(!entry.mode.empty() && entry.mode.find(' ') == std::string::npos);
        require(entry.bytes >= 0);
        if (allDigits(entry.size)) {
            require(entry.size.size() > 19 || entry.bytes == std::stoll(entry.size));
        } else if (entry.size == "<DIR>") {
            require(dosStyle(entry) && isDirectoryEntry(entry) && entry.bytes == 0);
        } else {
            require(deviceNumbers(entry.size) && (entry.mode[0] == 'b' || entry.mode[0] == 'c') && entry.bytes == 0);
        }
        require(!entry.date.empty());
        require(entry.name.find('\n') == std::string::npos);
        require(listing.find(entry.name) != std::string_view::npos);
        require(isDirectoryEntry(entry) + isLinkEntry(entry) + isFileEntry(entry) <= 1);
        // Parsing the entry as one line again must give the same entry back.
        ListEntry again;
        require(parseListLine(lineFor(entry), again));
        require(again.mode == entry.mode && again.size == entry.size && again.date == entry.date &&
                again.name == entry.name && again.bytes == entry.bytes);
        return true;
    });
    require(bad >= 0);
    // Every entry and every bad line is one line at least, so neither can outnumber the LFs + 1.
    std::size_t lines = 1;
    for (char c : listing) lines += c == '\n';
    require(entries + static_cast<std::size_t>(bad) <= lines);
    return 0;
}
