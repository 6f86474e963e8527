#include "update/kept_manifest.h"

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"

namespace {

// A validator of the form before ("upd-validator 1", no time) reads as none: one request whole.
constexpr const char* kFirstLine = "upd-validator 2";
// A manifest is held whole in memory anyway; a kept file larger than this is none of ours.
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

std::optional<std::string> readWhole(const char* name) {
    std::FILE* file = platform::openFile(name, "rb");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char block[65536];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0 && text.size() <= kMaxKeptBytes) text.append(block, n);
    bool failed = std::ferror(file) != 0 || text.size() > kMaxKeptBytes;
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

// The value of the next line of `lines`, which must be `key`, a space and the value.
std::optional<std::string> field(std::string_view& lines, std::string_view key) {
    std::optional<text::Line> line = text::takeLine(lines);
    if (!line || !line->text.starts_with(key) || line->text.substr(key.size(), 1) != " ") return std::nullopt;
    return std::string(line->text.substr(key.size() + 1));
}

// Without a validator none is kept. One that cannot be removed names the URL and the hash of its
// own manifest, so it stands only for that one: its removal failing is no error.
std::string forgetValidator() {
    [[maybe_unused]] bool removed = platform::removeFile(MANIFEST_VALIDATOR_NAME);
    return "";
}

}  // namespace

std::optional<KeptManifest> readKeptManifest() {
    std::optional<std::string> validator = readWhole(MANIFEST_VALIDATOR_NAME);
    if (!validator) return std::nullopt;
    std::string_view lines = *validator;
    std::optional<text::Line> first = text::takeLine(lines);
    if (!first || first->text != kFirstLine) return std::nullopt;
    std::optional<std::string> url = field(lines, "url");
    std::optional<std::string> entityTag = field(lines, "etag");
    std::optional<std::string> lastModified = field(lines, "last-modified");
    std::optional<std::string> fetched = field(lines, "fetched");
    std::optional<std::string> hash = field(lines, "hash");
    FileDigest digest{};
    if (!url || !entityTag || !lastModified || !fetched || !hash || !parseDigestHex(*hash, digest)) return std::nullopt;
    std::optional<std::int64_t> fetchedAt = text::parseSignedDecimal(*fetched);
    if (!fetchedAt) return std::nullopt;
    std::optional<std::string> text = readWhole(MANIFEST_NAME);
    std::optional<std::string> signature = readWhole(MANIFEST_SIGNATURE_NAME);
    if (!text || !signature || hashBytes(*text) != digest) return std::nullopt;
    KeptManifest kept{*url, {*entityTag, *lastModified}, *fetchedAt, std::move(*text), std::move(*signature)};
    if (kept.validator.empty()) return std::nullopt;
    return kept;
}

std::string storeManifestValidator(const std::string& url, const CopyValidator& validator, const std::string& text,
                                   std::int64_t fetchedAt) {
    if (validator.empty()) return forgetValidator();
    // A value with a line end in it would make the file mean something else.
    for (const std::string* value : {&url, &validator.entityTag, &validator.lastModified}) {
        if (value->find_first_of("\r\n") != std::string::npos) return forgetValidator();
    }
    std::string content = std::string(kFirstLine) + "\nurl " + url + "\netag " + validator.entityTag +
                          "\nlast-modified " + validator.lastModified + "\nfetched " + std::to_string(fetchedAt) +
                          "\nhash " + digestHex(hashBytes(text)) + "\n";
    // A run with nothing to do need not write it again.
    if (readWhole(MANIFEST_VALIDATOR_NAME) == content) return "";
    std::string error = platform::replaceFile(MANIFEST_VALIDATOR_NAME, content.data(), content.size());
    return error.empty() ? "" : std::string(MANIFEST_VALIDATOR_NAME) + ": " + error;
}
