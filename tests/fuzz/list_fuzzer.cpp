// libFuzzer target: arbitrary bytes as a received listing. Besides the sanitizers' checks it
// asserts what the passes rely on in every entry the scan hands out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/debug_log.h"
#include "update/list_parser.h"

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
        require(allDigits(entry.size) && entry.bytes >= 0);
        require(entry.date.size() == 12);
        require(entry.name.find('\n') == std::string::npos);
        require(listing.find(entry.name) != std::string_view::npos);
        // Parsing the entry as one line again must give the same entry back.
        // The CR stands for the line end a server sends; exactly that one is dropped again.
        std::string line = entry.mode + " 1 o g " + entry.size + " " + entry.date + " " + entry.name + "\r";
        ListEntry again;
        require(parseListLine(line, again));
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
