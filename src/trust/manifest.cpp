/*
 * Turns the text of a release manifest into a Manifest and decides whether a program may act on
 * it. checkManifest verifies the signature over the raw text, has parseManifest read it, then
 * tests the expiry day, the version and a change of key. parseManifest hands file, variant and
 * "previous" lines to helpers that fill one shared Manifest and answer "" or a reason; the first
 * reason ends the parse and is reported with its line number. The path builders derive locations
 * from a path or digest alone, and the day functions convert between dates and day counts.
 */
#include "trust/manifest.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "base/text.h"
#include "trust/signature.h"

namespace {

constexpr std::string_view kFormatLine = "upd-manifest 1";
// The format that may name variants of the files; every other line reads as in format 1.
constexpr std::string_view kVariantFormatLine = "upd-manifest 2";
// The format that also says which files are executable ("x" after the size); variants as in 2.
constexpr std::string_view kModeFormatLine = "upd-manifest 3";
// Format 3, every file and variant lying by its object name.
constexpr std::string_view kObjectFormatLine = "upd-manifest 4";
constexpr std::string_view kExecutableFlag = "x ";
constexpr std::string_view kCompressedKey = "zstd ";
constexpr std::string_view kPatchKey = "patch ";
// The digits of a patch's base hash in its file name: two bases of one file must differ in them.
constexpr std::size_t kBaseNameDigits = 16;
// The space belongs to each key, so a longer word with the same start does not match, and the
// value begins right after the prefix.
constexpr std::string_view kVersionKey = "version ";
constexpr std::string_view kExpiresKey = "expires ";
constexpr std::string_view kKeyKey = "key ";
constexpr std::string_view kRolloutKey = "rollout ";
constexpr std::string_view kPreviousKey = "previous ";
constexpr std::size_t kHashDigits = 2 * FileDigest().size();

// A decimal number as a publisher's tool writes it: digits only, no sign, no leading zero, and no
// larger than `most`.
std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::uint64_t most) {
    return text::parseDecimal(digits, most, text::LeadingZeros::Refused);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z alone and ignores the locale; other bytes, such as those of UTF-8 letters,
        // must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string manifestPathFault(std::string_view path) {
    if (path.empty()) return "no path";
    if (path.front() == '/') return "the path is absolute";
    if (path.back() == '/') return "the path ends in \"/\"";
    for (char c : path) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character. The cast lets UTF-8 names through.
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return "the path holds a control character";
        if (c == '\\') return "the path holds a backslash";
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // For the last part there is no slash, and a length of npos takes the rest of the path.
        // "a//b" gives "a" and then an empty part, which is refused.
        std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return "the path holds an empty, \".\" or \"..\" part";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A directory of such a name at the top is passed over by the walk just as a file is.
    std::string_view top = path.substr(0, path.find('/'));
    // The first part alone counts: "UPD-Version.txt" and "upd-delta/x" are refused, while
    // "bin/upd-version.txt" may stand.
    if (isProgramOwnName(top)) return "\"" + std::string(top) + "\" is a file of the program's own";
    return "";
}

std::string compressedCopyPath(std::string_view path) {
    return std::string(DELTA_DIR_NAME) + "/" + std::string(path) + ".zst";
}

std::string objectPath(const FileDigest& hash) {
    const std::string hex = digestHex(hash);
    return std::string(OBJECTS_DIR_NAME) + "/" + hex.substr(0, 2) + "/" + hex;
}

std::string patchPath(std::string_view path, const FileDigest& base) {
    // The 16 digits stand for the first 8 bytes of the base. addVariantLine refuses two bases of
    // one file that agree in them, so the patches of a file get different names.
    return std::string(DELTA_DIR_NAME) + "/" + std::string(path) + "." + digestHex(base).substr(0, kBaseNameDigits) +
           ".patch";
}

bool isProgramOwnName(std::string_view name) {
    if (sameIgnoringCase(name, DELTA_DIR_NAME) || sameIgnoringCase(name, OBJECTS_DIR_NAME)) return true;
    for (const char* own : RUNNING_PROGRAM_FILES)
        if (sameIgnoringCase(name, own)) return true;
    for (const char* own : LAST_UPDATE_FILES)
        if (sameIgnoringCase(name, own)) return true;
    return sameIgnoringCase(name, ROLLOUT_DRAW_NAME);
}

namespace {

// Enters the file `path` and every directory above it; "" or why it clashes with what is there.
std::string addFile(Manifest& manifest, const std::string& path, const ManifestFile& file) {
    if (manifest.files.count(path) != 0) return "\"" + path + "\" appears twice";
    // Directories are keyed with a closing "/", so this finds "a" coming after "a/b". The opposite
    // order, "a/b" after "a", is caught in the loop below.
    if (manifest.directories.count(path + "/") != 0) return "\"" + path + "\" is both a file and a directory";
    std::string directory;
    std::size_t start = 0;
    // Walks down one directory at a time. For "data/x/blob.bin", the top gets "data/" and "data/"
    // gets "x/"; after the loop "data/x/" gets "blob.bin". A clash found partway leaves the upper
    // entries behind, which does no harm because parseManifest then drops the whole manifest.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        std::string name = path.substr(start, slash - start);
        std::string below = directory + name + "/";
        if (manifest.files.count(directory + name) != 0)
            return "\"" + directory + name + "\" is both a file and a directory";
        manifest.directories[directory].insert(name + "/");
        directory = below;
        start = slash + 1;
    }
    manifest.directories[directory].insert(path.substr(start));
    manifest.files.emplace(path, file);
    return "";
}

// One file line: size, space, hash, two spaces, path. `added` is then the file's entry.
std::string addFileLine(Manifest& manifest, std::string_view line, ManifestFile*& added) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return "not a file line";
    // Sizes are compared with signed 64-bit file sizes, so none may lie beyond them.
    std::optional<std::uint64_t> size = parseDecimal(line.substr(0, space), std::numeric_limits<std::int64_t>::max());
    if (!size) return "the size is not a plain decimal number";
    std::string_view rest = line.substr(space + 1);
    ManifestFile file;
    file.size = *size;
    file.byObject = manifest.format >= 4;
    if (manifest.format >= 3) {
        // From format 3 on this is set to true or false, never left as nothing; that difference
        // tells "not executable" from "not recorded". In formats 1 and 2 an "x " stays in `rest`
        // and fails as a hash.
        file.executable = rest.starts_with(kExecutableFlag);
        if (*file.executable) rest.remove_prefix(kExecutableFlag.size());
    }
    // The length is tested first so that exactly 64 characters reach the digest parser.
    if (rest.size() < kHashDigits || !parseDigestHex(rest.substr(0, kHashDigits), file.hash))
        return "the hash is not 64 lower-case hexadecimal digits";
    rest.remove_prefix(kHashDigits);
    // A shorter `rest` gives a shorter piece and fails here, so the substr(2) below stays in
    // range. A third space would count as the first character of the path.
    if (rest.substr(0, 2) != "  ") return "no two spaces between the hash and the path";
    std::string_view path = rest.substr(2);
    std::string fault = manifestPathFault(path);
    if (!fault.empty()) return fault;
    fault = addFile(manifest, std::string(path), file);
    // Set on success alone. Entries of a std::map stay where they are when others are added, so
    // the caller may keep this pointer while it reads further lines.
    if (fault.empty()) added = &manifest.files.at(std::string(path));
    return fault;
}

// A variant's size and hash: size, space, 64 hex digits, and in `rest` what follows them.
std::string readSizeAndHash(std::string_view& rest, std::uint64_t& size, FileDigest& hash) {
    std::size_t space = rest.find(' ');
    std::optional<std::uint64_t> parsed =
        parseDecimal(rest.substr(0, space), std::numeric_limits<std::int64_t>::max());
    // The space has to be checked even if the number parsed: with npos, the `space + 1` below
    // would wrap to 0 and cut nothing off.
    if (space == std::string_view::npos || !parsed) return "the size is not a plain decimal number";
    // An empty variant would stand for a file it cannot be, and no zstd frame is empty.
    if (*parsed == 0) return "a variant of size 0";
    size = *parsed;
    rest.remove_prefix(space + 1);
    if (rest.size() < kHashDigits || !parseDigestHex(rest.substr(0, kHashDigits), hash))
        return "the hash is not 64 lower-case hexadecimal digits";
    rest.remove_prefix(kHashDigits);
    return "";
}

// A "zstd" or "patch" line of the file `file` (nothing: no file line yet).
std::string addVariantLine(const Manifest& manifest, ManifestFile* file, std::string_view line) {
    // The caller passes lines that start with one of the two keys, so whatever is not a patch is
    // taken as "zstd".
    const bool isPatch = line.starts_with(kPatchKey);
    const std::string word = isPatch ? "\"patch\"" : "\"zstd\"";
    if (manifest.format < 2) return "a " + word + " line in a format 1 manifest";
    if (file == nullptr) return "a " + word + " line before any file line";
    std::string_view rest = line.substr(isPatch ? kPatchKey.size() : kCompressedKey.size());
    if (!isPatch) {
        ManifestVariant compressed;
        std::string fault = readSizeAndHash(rest, compressed.size, compressed.hash);
        if (!fault.empty()) return fault;
        if (!rest.empty()) return "more after the hash";
        if (file->compressed) return "a second \"zstd\" line for one file";
        file->compressed = compressed;
        return "";
    }
    ManifestPatch patch;
    std::string fault = readSizeAndHash(rest, patch.size, patch.hash);
    if (!fault.empty()) return fault;
    // What is left must be exactly 65 characters, a space and 64 digits. The length test comes
    // first, so rest[0] is not read from an empty view.
    if (rest.size() != 1 + kHashDigits || rest[0] != ' ' || !parseDigestHex(rest.substr(1), patch.base))
        return "the base is not a space and 64 lower-case hexadecimal digits";
    if (patch.base == file->hash) return "a patch from the file's own content";
    for (const ManifestPatch& other : file->patches)
        if (std::equal(other.base.begin(), other.base.begin() + kBaseNameDigits / 2, patch.base.begin()))
            return "two patches of one file from bases whose first 16 hexadecimal digits are the same";
    file->patches.push_back(patch);
    return "";
}

// Days from 1970-01-01 to the given date. The year is counted from March, which puts the leap day
// at its end, so January and February belong to the year before. For 2027-06-30, the era is 5, the
// year of the era 27, the day of the year 121 and the day of the era 9982; 5 * 146097 + 9982 -
// 719468 = 20999.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    // Division truncates towards zero, so 399 is taken off a negative year first to round down.
    // parseDay passes no year before 1970.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March counts as month 0. From there the months run 31, 30, 31, 30, 31, which is 153 days in
    // five months, and the rounded division gives the days before each month: 92 before June.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 calendar years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The "previous" line after its key: version, space, the manifest's hash, space, the signature's.
std::string readPrevious(Manifest& manifest, std::string_view rest) {
    if (manifest.format < 4) return "a \"previous\" line in a manifest of a format before 4";
    std::size_t space = rest.find(' ');
    std::optional<std::uint64_t> version =
        parseDecimal(rest.substr(0, space), std::numeric_limits<std::int64_t>::max());
    if (space == std::string_view::npos || !version || *version == 0)
        return "the previous version is not a positive whole number";
    if (static_cast<std::int64_t>(*version) >= manifest.version)
        return "the previous version is not older than this manifest's";
    rest.remove_prefix(space + 1);
    PreviousRelease previous;
    previous.version = static_cast<std::int64_t>(*version);
    // Both hashes and the space between them make 129 characters. The length is tested before the
    // space is indexed, and manifest.previous is set once everything has held.
    if (rest.size() != 2 * kHashDigits + 1 || rest[kHashDigits] != ' ' ||
        !parseDigestHex(rest.substr(0, kHashDigits), previous.manifestHash) ||
        !parseDigestHex(rest.substr(kHashDigits + 1), previous.signatureHash))
        return "the previous release is not two hashes of 64 lower-case hexadecimal digits";
    manifest.previous = previous;
    return "";
}

bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::optional<std::int64_t> parseDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t length) -> std::optional<unsigned> {
        // Leading zeros are not refused here as they are for sizes and versions, since "06" is how
        // a month is written.
        std::optional<std::uint64_t> value = text::parseDecimal(text.substr(from, length), 9999);
        if (!value) return std::nullopt;
        return static_cast<unsigned>(*value);
    };
    std::optional<unsigned> year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has been checked to lie in 1 to 12, so the index is in range. 2028-02-29 passes
    // and 2027-02-29 does not.
    unsigned longest = kMonthDays[*month - 1] + (*month == 2 && isLeapYear(*year) ? 1 : 0);
    if (*day > longest) return std::nullopt;
    return daysFromCivil(*year, *month, *day);
}

// The inverse of daysFromCivil, with the same March-based year. 20999 gives era 5, day of the era
// 9982, year of the era 27 and day of the year 121, hence month 3 after March and day 30:
// "2027-06-30".
std::string dayText(std::int64_t daysSinceEpoch) {
    std::int64_t z = daysSinceEpoch + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February were counted with the year before, so they get their calendar year back
    // here.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return text;
}

std::int64_t today() {
    // The day changes at midnight UTC, not at local midnight. checkManifest does not call this:
    // its parameter of the same name hides it, so the caller chooses the day.
    return static_cast<std::int64_t>(std::time(nullptr)) / 86400;
}

ManifestParse parseManifest(std::string_view text) {
    Manifest manifest;
    ManifestFile* lastFile = nullptr;  // the file the variant lines belong to
    std::string_view rest = text;
    int number = 0;
    // Captures `number` by reference, so the message names the line being read at the time of the
    // call.
    auto fail = [&](const std::string& why) { return ManifestParse{std::nullopt, "line " + std::to_string(number) + ": " + why}; };
    bool versionSeen = false;
    // The lines between the version and the files, each optional, in this order.
    enum class Next { Expiry, Key, Rollout, Previous, Files };
    // The earliest kind of line still allowed. The comparisons below depend on the order of the
    // enumerators. Each optional line moves this past itself, so a repeated or late one falls
    // through to addFileLine: after "rollout 10", a "key ..." line is refused because "key" is no
    // size.
    Next next = Next::Expiry;
    while (std::optional<text::Line> taken = text::takeLine(rest)) {
        ++number;
        if (!taken->ended) return fail("no line end");
        std::string_view line = taken->text;
        if (line.find('\r') != std::string_view::npos) return fail("a CR in the line (line ends must be LF)");
        if (number == 1) {
            if (line == kVariantFormatLine) {
                manifest.format = 2;
            } else if (line == kModeFormatLine) {
                manifest.format = 3;
            } else if (line == kObjectFormatLine) {
                manifest.format = 4;
            } else if (line != kFormatLine) {
                return fail("not \"upd-manifest 1\", \"upd-manifest 2\", \"upd-manifest 3\" or \"upd-manifest 4\"");
            }
        } else if (number == 2) {
            if (!line.starts_with(kVersionKey)) return fail("no version");
            std::optional<std::uint64_t> version =
                parseDecimal(line.substr(kVersionKey.size()), std::numeric_limits<std::int64_t>::max());
            if (!version || *version == 0) return fail("the version is not a positive whole number");
            manifest.version = static_cast<std::int64_t>(*version);
            versionSeen = true;
        } else if (next == Next::Expiry && line.starts_with(kExpiresKey)) {
            manifest.expiresOn = parseDay(line.substr(kExpiresKey.size()));
            if (!manifest.expiresOn) return fail("the expiry is not a day written YYYY-MM-DD");
            next = Next::Key;
        } else if (next <= Next::Key && line.starts_with(kKeyKey)) {
            std::string_view key = line.substr(kKeyKey.size());
            // An empty id serves as the test that the text is a usable key.
            if (minisignKeyId(key).empty()) return fail("the key is not the base64 line of a minisign public key");
            manifest.nextKey = std::string(key);
            next = Next::Rollout;
        } else if (next <= Next::Rollout && line.starts_with(kRolloutKey)) {
            // 0 is a valid share and is stored as such, distinct from a missing line, which leaves
            // the rollout as nothing.
            std::optional<std::uint64_t> share = parseDecimal(line.substr(kRolloutKey.size()), 100);
            if (!share) return fail("the rollout is not a whole number of per cent from 0 to 100");
            manifest.rollout = static_cast<int>(*share);
            next = Next::Previous;
        } else if (next <= Next::Previous && line.starts_with(kPreviousKey)) {
            std::string fault = readPrevious(manifest, line.substr(kPreviousKey.size()));
            if (!fault.empty()) return fail(fault);
            next = Next::Files;
        } else if (line.starts_with(kCompressedKey) || line.starts_with(kPatchKey)) {
            // Before the first file line `lastFile` is null and the line is refused, so `next`
            // need not change here.
            std::string fault = addVariantLine(manifest, lastFile, line);
            if (!fault.empty()) return fail(fault);
        } else {
            // The first file line closes the header, so no optional line is recognised after it.
            // On success `lastFile` moves to the new entry, and the variant lines that follow
            // attach to it.
            next = Next::Files;
            std::string fault = addFileLine(manifest, line, lastFile);
            if (!fault.empty()) return fail(fault);
        }
    }
    if (number == 0) return ManifestParse{std::nullopt, "line 1: empty"};
    // Reached when the text ends after its first line. A manifest without an expiry or without any
    // file line does parse; checkManifest is what insists on the expiry.
    if (!versionSeen) return ManifestParse{std::nullopt, "line 2: no version"};
    return ManifestParse{std::move(manifest), ""};
}

namespace {

ManifestCheck refused(std::string problem) {
    return {std::nullopt, std::nullopt, std::move(problem)};
}

}  // namespace

ManifestCheck checkManifest(std::string_view text, std::string_view signature, const KeyRing& keys,
                            std::int64_t today, std::int64_t appliedVersion, std::string_view fileName) {
    // Nothing of the text is read before its signature holds. The successor comes first: when the
    // publisher has had to use it, the leaked current key's signature beside it must not count.
    std::vector<std::string> signers;
    // A successor equal to the current key is left out, so a signature by it counts as the current
    // key's and does not use the successor up.
    const bool successorMaySign =
        !keys.current.empty() && !keys.successor.empty() && !keys.successorUsed && keys.successor != keys.current;
    if (successorMaySign) signers.push_back(keys.successor);
    signers.push_back(keys.current);
    MinisignCheck signedBy = verifyMinisignByAny(text, signature, signers, fileName);
    if (!signedBy.problem.empty()) return refused(signedBy.problem);
    const std::string& signer = signers[signedBy.signer];
    // Index 0 is the successor only if it was put in the list; otherwise the current key has that
    // place.
    const bool bySuccessor = successorMaySign && signedBy.signer == 0;
    ManifestParse parsed = parseManifest(text);
    if (!parsed.manifest) return refused("malformed manifest: " + parsed.problem);
    const Manifest& manifest = *parsed.manifest;
    if (!manifest.expiresOn) return refused("no expiry: a manifest must name its last day (\"expires YYYY-MM-DD\")");
    // The last day itself still counts. The difference below is therefore not negative, and with
    // 366 + 1 days allowed, an expiry 367 days ahead passes and 368 does not.
    if (today > *manifest.expiresOn) return refused("expired on " + dayText(*manifest.expiresOn));
    if (*manifest.expiresOn - today > MAX_EXPIRY_DAYS + EXPIRY_CLOCK_SLACK_DAYS)
        return refused("expires on " + dayText(*manifest.expiresOn) + ", more than " +
                       std::to_string(MAX_EXPIRY_DAYS + EXPIRY_CLOCK_SLACK_DAYS) + " days ahead");
    // An equal version passes, so the release applied last can be taken again. With nothing
    // applied yet the value is 0, and a parsed version is at least 1.
    if (manifest.version < appliedVersion)
        return refused("version " + std::to_string(manifest.version) + " is older than version " +
                       std::to_string(appliedVersion) + " applied here");
    // Without a "key" line the signer stays in charge. If the successor signed, it becomes the
    // current key, and the former current key is no longer accepted.
    const std::string& next = manifest.nextKey.empty() ? signer : manifest.nextKey;
    if (next != signer) {
        // The new key's own signature shows that its holder has it, so a key pasted wrong cannot
        // leave every program with a key that signs nothing.
        std::string proof = verifyMinisign(text, signature, manifest.nextKey, fileName);
        if (!proof.empty())
            return refused("the manifest names key " + minisignKeyId(manifest.nextKey) +
                           " to sign from now on, but its signature does not hold: " + proof);
    }
    KeyRing after = keys;
    after.current = next;
    if (bySuccessor) after.successorUsed = true;
    std::optional<KeyRing> keysAfter;
    // Compared as a whole, so a "key" line that names the current key again reports no change.
    if (after != keys) keysAfter = after;
    return {std::move(parsed.manifest), std::move(keysAfter), ""};
}
