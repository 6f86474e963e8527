// Walks the member headers of a tar.gz archive before GNU tar unpacks it. A member header as
// GNU tar 1.34 writes it for "docs/readme.txt" (512 bytes; numbers are octal text):
//
//   offset   0  name      "docs/readme.txt"
//          100  mode      "0000644\0"
//          124  size      "00000000015\0"   (base-256 when the first byte has its top bit set)
//          148  chksum    "012473\0 "       (the header's byte sum with this field as spaces)
//          156  typeflag  '0'               ('5' directory, 'L'/'K' long name or link of the
//                                            next member, 'x' pax header for it, 'g' for all)
//          157  linkname  ""
//          257  magic     "ustar  \0"       (POSIX "ustar\0" makes the prefix at 345 lead the name)
//
// and a pax record in the data of an 'x' or 'g' member: "29 path=docs/readme-2024.txt\n".

#include "update/archive_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kBlockSize = 512;
// Long names and pax headers are held in memory; a hostile archive must not choose how much.
constexpr std::uint64_t kMaxRecordSize = 1 << 20;
// Member data is only skipped, in pieces of this size, so that a large archive needs no memory.
constexpr unsigned kChunkSize = 64 * 1024;
// Names quoted in a reason are cut so that one hostile name cannot flood the log.
constexpr std::size_t kMaxShownName = 200;

const char* const kUnreadable = "not a readable tar.gz archive";

enum class ReadResult { Full, End, Broken, Stopped };

// The decompressed archive, read front to back.
class GzipStream {
public:
    // Reads through a descriptor of its own, so that the archive's file stays open for tar.
    GzipStream(const platform::ReadOnlyFile& archive, const StopFlag& stop) : stop_(stop) {
        int descriptor = archive.duplicate();
        if (descriptor < 0) return;
        file_ = gzdopen(descriptor, "rb");
        if (file_ == nullptr) {
            platform::closeDescriptor(descriptor);
            return;
        }
        gzbuffer(file_, kChunkSize);
    }
    ~GzipStream() {
        if (file_ != nullptr) gzclose(file_);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    bool opened() const { return file_ != nullptr; }

    // Fills all `size` bytes of `out`. End means the stream ended cleanly before the first byte.
    ReadResult read(unsigned char* out, std::size_t size) {
        std::size_t have = 0;
        while (have < size) {
            if (stop_.requested()) return ReadResult::Stopped;
            unsigned want = static_cast<unsigned>(std::min<std::size_t>(size - have, kChunkSize));
            int got = gzread(file_, out + have, want);
            if (got < 0) return ReadResult::Broken;
            // zlib passes a file that is not gzip through unchanged; tar -z would refuse it.
            if (gzdirect(file_)) return ReadResult::Broken;
            if (got == 0) {
                int error = Z_OK;
                gzerror(file_, &error);
                if (error != Z_OK || have != 0) return ReadResult::Broken;
                return ReadResult::End;
            }
            have += static_cast<std::size_t>(got);
        }
        return ReadResult::Full;
    }

    ReadResult skip(std::uint64_t size) {
        std::vector<unsigned char> chunk(kChunkSize);
        while (size > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkSize));
            ReadResult result = read(chunk.data(), piece);
            if (result != ReadResult::Full) return result == ReadResult::End ? ReadResult::Broken : result;
            size -= piece;
        }
        return ReadResult::Full;
    }

private:
    const StopFlag& stop_;
    gzFile file_ = nullptr;
};

// What the 'L', 'K' and 'x' records before a member say about it.
struct Pending {
    std::optional<std::string> longName;
    std::optional<std::string> longLink;
    bool sawPax = false;
    std::optional<std::string> paxPath;
    std::optional<std::string> paxLink;
    std::optional<std::uint64_t> paxSize;
    bool sparse = false;
};

std::string shown(std::string_view name) {
    std::string text = "\"";
    for (std::size_t i = 0; i < name.size() && i < kMaxShownName; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    if (name.size() > kMaxShownName) text += "...";
    return text + "\"";
}

std::string refusal(std::string_view name, const std::string& why) {
    return "member " + shown(name) + ": " + why;
}

// A header field up to its first NUL, as tar reads it.
std::string fieldText(const unsigned char* field, std::size_t width) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, width));
}

// A numeric header field: octal text, or GNU base-256 when the top bit of the first byte is
// set. Nothing for a negative, overlong or unreadable value.
std::optional<std::uint64_t> parseNumber(const unsigned char* field, std::size_t width) {
    std::uint64_t value = 0;
    if (field[0] & 0x80) {
        if (field[0] & 0x40) return std::nullopt;
        value = field[0] & 0x3f;
        for (std::size_t i = 1; i < width; ++i) {
            if (value >> 54) return std::nullopt;
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    std::size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    }
    return value;
}

bool isZeroBlock(const unsigned char* block) {
    return std::all_of(block, block + kBlockSize, [](unsigned char c) { return c == 0; });
}

// GNU tar accepts the sum of the bytes taken as unsigned or, as some old tars wrote it, signed.
bool checksumMatches(const unsigned char* block) {
    std::optional<std::uint64_t> stored = parseNumber(block + 148, 8);
    if (!stored) return false;
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    auto expected = static_cast<std::int64_t>(*stored);
    return expected == unsignedSum || expected == signedSum;
}

// The name from the header alone; only POSIX ustar headers use the prefix field.
std::string headerName(const unsigned char* block) {
    std::string name = fieldText(block, 100);
    if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
        std::string prefix = fieldText(block + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    return name;
}

// The parts of a name that lead somewhere: "./a//b/" is {"a", "b"}.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// A member's name as the path tar writes it to: "./a//b" is "a/b".
std::string joinedComponents(std::string_view name) {
    std::string path;
    for (std::string_view part : components(name)) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

// Whether `name` stays inside the archive's directory on its own, whatever lies on disk, and leaves
// the archive `ownName` as it is.
std::string checkName(const std::string& name, bool isDirectory, const std::string& ownName) {
    if (name.empty()) return refusal(name, "has an empty name");
    if (name.find('\0') != std::string::npos) return refusal(name, "has a NUL in its name");
    if (name.front() == '/') return refusal(name, "is an absolute name");
    std::vector<std::string_view> parts = components(name);
    // As a directory it is harmless: tar leaves directories that exist as they are. As a file,
    // tar would try to put it where the directory is.
    if (parts.empty()) return isDirectory ? "" : refusal(name, "names the destination directory itself");
    // The archive ends the run as downloaded, and the member could not keep its name beside it.
    if (platform::sameName(parts.front(), ownName)) return refusal(name, "has the archive's own name");
    int depth = 0;
    for (std::string_view part : parts) {
        if (part == "..") {
            if (--depth < 0) return refusal(name, "leaves the directory");
        } else {
            ++depth;
        }
    }
    for (std::string_view part : parts) {
        if (part == "..") return refusal(name, "has a \"..\" component");
        if (!platform::isSafeName(part)) return refusal(name, "has a name that cannot be used here");
    }
    return "";
}

// tar writes through a symbolic link it finds on the way, so none may lie on the member's path
// below `destination` (a path from the program directory, "" or ending in "/").
std::string checkDestination(const std::string& name, const std::string& destination) {
    std::string path;
    for (std::string_view part : components(name)) {
        if (!path.empty()) path += '/';
        path += part;
        if (platform::isLink(destination + path))
            return refusal(name, shown(path) + " is a symbolic link in the destination");
        // Whatever is missing from here on, tar makes as plain directories and files.
        if (!platform::isDirectory(destination + path)) break;
    }
    return "";
}

std::string typeRefusal(char type, const std::string& name, const std::string& link) {
    switch (type) {
    case '1': return refusal(name, "is a hard link to " + shown(link));
    case '2': return refusal(name, "is a symbolic link to " + shown(link));
    case '3': return refusal(name, "is a character device");
    case '4': return refusal(name, "is a block device");
    case '6': return refusal(name, "is a FIFO");
    case 'S': return refusal(name, "is a sparse file");
    case 'D': return refusal(name, "is an incremental-backup directory");
    case 'M': return refusal(name, "continues from another volume");
    case 'V': return refusal(name, "is a volume label");
    default: break;
    }
    unsigned char c = static_cast<unsigned char>(type);
    if (c > 0x20 && c < 0x7f) return refusal(name, std::string("has the unknown type '") + type + "'");
    return refusal(name, "has the unknown type " + std::to_string(c));
}

// The data of an 'L', 'K', 'x' or 'g' member, held whole because it is small.
std::optional<std::string> readRecord(GzipStream& in, std::uint64_t size, std::string& why) {
    if (size > kMaxRecordSize) {
        why = "an extended header of " + std::to_string(size) + " bytes is over the 1 MiB limit";
        return std::nullopt;
    }
    std::uint64_t padded = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    std::vector<unsigned char> data(static_cast<std::size_t>(padded));
    ReadResult result = in.read(data.data(), data.size());
    if (result == ReadResult::Stopped) {
        why = "stopped";
        return std::nullopt;
    }
    if (result != ReadResult::Full) {
        why = kUnreadable;
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(size));
}

// A GNU long name or link: the text up to its NUL; anything but NULs after it is not GNU tar's.
std::optional<std::string> longText(const std::string& record) {
    std::size_t end = record.find('\0');
    if (end == std::string::npos) return record;
    if (record.find_first_not_of('\0', end) != std::string::npos) return std::nullopt;
    return record.substr(0, end);
}

struct PaxRecord {
    std::string key;
    std::string value;
};

// Records "LENGTH KEY=VALUE\n", where LENGTH counts the whole record; nothing when malformed.
std::optional<std::vector<PaxRecord>> parsePax(const std::string& data) {
    std::vector<PaxRecord> records;
    std::size_t at = 0;
    while (at < data.size()) {
        std::string_view rest = std::string_view(data).substr(at);
        std::optional<std::uint64_t> counted = text::takeDecimal(rest, kMaxRecordSize);
        if (!counted || rest.empty() || rest[0] != ' ') return std::nullopt;
        auto length = static_cast<std::size_t>(*counted);
        std::size_t i = data.size() - rest.size();
        if (length > data.size() - at || at + length <= i + 1 || data[at + length - 1] != '\n')
            return std::nullopt;
        std::string_view body(data.data() + i + 1, at + length - 1 - (i + 1));
        std::size_t equals = body.find('=');
        if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
        records.push_back({std::string(body.substr(0, equals)), std::string(body.substr(equals + 1))});
        at += length;
    }
    return records;
}

// Eighteen digits at most, as any real size is: a longer text is no size this check takes.
std::optional<std::uint64_t> parseDecimal(const std::string& digits) {
    if (digits.size() > 18) return std::nullopt;
    return text::parseDecimal(digits);
}

bool isSparseKey(const std::string& key) {
    return key.rfind("GNU.sparse.", 0) == 0;
}

// Applies an 'x' header to the member that follows it. Returns a reason to refuse, or "".
std::string takeLocalPax(const std::string& data, Pending& pending) {
    std::optional<std::vector<PaxRecord>> records = parsePax(data);
    if (!records) return kUnreadable;
    for (const PaxRecord& record : *records) {
        if (record.key == "path") {
            pending.paxPath = record.value;
        } else if (record.key == "linkpath") {
            pending.paxLink = record.value;
        } else if (record.key == "size") {
            pending.paxSize = parseDecimal(record.value);
            if (!pending.paxSize) return kUnreadable;
        } else if (isSparseKey(record.key)) {
            // GNU tar takes a sparse file's real name from these records.
            pending.sparse = true;
        }
    }
    return "";
}

// GNU tar applies a 'g' header's path and size to every later member, which no update needs.
std::string checkGlobalPax(const std::string& data) {
    std::optional<std::vector<PaxRecord>> records = parsePax(data);
    if (!records) return kUnreadable;
    for (const PaxRecord& record : *records) {
        if (record.key == "path" || record.key == "linkpath" || record.key == "size" || isSparseKey(record.key))
            return "a global header sets " + shown(record.key) + " for every member";
    }
    return "";
}

// Decides on one file or directory member, given the size its data takes in the archive.
std::string checkMember(const unsigned char* block, const Pending& pending, std::uint64_t headerSize,
                        std::uint64_t size, const std::string& ownName, const std::string& destination,
                        bool& isDirectory, std::string& name) {
    // Measured: GNU tar prefers a pax path to a long name, and both to the header's own name.
    name = pending.paxPath ? *pending.paxPath : pending.longName ? *pending.longName : headerName(block);

    char type = static_cast<char>(block[156]);
    if (type != '0' && type != '\0' && type != '7' && type != '5') {
        std::string link = pending.paxLink ? *pending.paxLink : pending.longLink ? *pending.longLink
                                                                                 : fieldText(block + 157, 100);
        return typeRefusal(type, name, link);
    }
    if (pending.sparse) return refusal(name, "is a sparse file");

    // Measured: a file whose name ends in "/" is unpacked as a directory, like type '5'.
    isDirectory = type == '5' || (!name.empty() && name.back() == '/');
    std::string why = checkName(name, isDirectory, ownName);
    if (!why.empty()) return why;

    // tar reads no data for a directory, so data there would be taken for further headers.
    if (isDirectory && (size != 0 || headerSize != 0)) return refusal(name, "is a directory with data");

    std::optional<std::uint64_t> mode = parseNumber(block + 100, 8);
    if (!mode) return kUnreadable;
    if (*mode & 04000) return refusal(name, "is setuid");
    if (*mode & 02000) return refusal(name, "is setgid");
    if (*mode & 01000) return refusal(name, "has the sticky bit");

    return checkDestination(name, destination);
}

// Reads an 'L', 'K', 'x' or 'g' member and notes what it says about the members after it.
std::string takeRecord(GzipStream& in, char type, std::uint64_t size, Pending& pending) {
    std::string why;
    std::optional<std::string> record = readRecord(in, size, why);
    if (!record) return why;
    if (type == 'g') return checkGlobalPax(*record);
    // One record of a kind per member: which of two GNU tar would keep is not worth knowing.
    if (type == 'x') {
        if (pending.sawPax) return kUnreadable;
        pending.sawPax = true;
        return takeLocalPax(*record, pending);
    }
    std::optional<std::string>& target = type == 'L' ? pending.longName : pending.longLink;
    if (target) return kUnreadable;
    target = longText(*record);
    return target ? "" : kUnreadable;
}

}  // namespace

std::string checkArchive(const platform::ReadOnlyFile& archive, const std::string& ownName, const StopFlag& stop,
                         const std::string& destination, std::vector<std::string>* memberFiles) {
    GzipStream in(archive, stop);
    if (!in.opened()) return "cannot read " + ownName + ": " + platform::lastErrorText();

    Pending pending;
    bool afterZeroBlock = false;
    for (;;) {
        unsigned char block[kBlockSize];
        ReadResult result = in.read(block, kBlockSize);
        if (result == ReadResult::Stopped) return "stopped";
        if (result == ReadResult::Broken) return kUnreadable;
        // An archive is ended by zero blocks; GNU tar stops at the first but looks at a second.
        if (result == ReadResult::End) return afterZeroBlock ? "" : kUnreadable;
        if (isZeroBlock(block)) {
            if (afterZeroBlock) return "";
            afterZeroBlock = true;
            continue;
        }
        // Members after a lone zero block are walked too: refusing more than tar reads is safe.
        afterZeroBlock = false;
        if (!checksumMatches(block)) return kUnreadable;
        std::optional<std::uint64_t> headerSize = parseNumber(block + 124, 12);
        if (!headerSize) return kUnreadable;

        char type = static_cast<char>(block[156]);
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            std::string why = takeRecord(in, type, *headerSize, pending);
            if (!why.empty()) return why;
            continue;
        }

        std::uint64_t size = pending.paxSize.value_or(*headerSize);
        bool isDirectory = false;
        std::string name;
        std::string why = checkMember(block, pending, *headerSize, size, ownName, destination, isDirectory, name);
        if (!why.empty()) return why;
        pending = Pending{};
        if (!isDirectory && memberFiles != nullptr) memberFiles->push_back(joinedComponents(name));
        if (!isDirectory) {
            std::uint64_t padded = size / kBlockSize * kBlockSize + (size % kBlockSize != 0 ? kBlockSize : 0);
            result = in.skip(padded);
            if (result == ReadResult::Stopped) return "stopped";
            if (result != ReadResult::Full) return kUnreadable;
        }
    }
}
