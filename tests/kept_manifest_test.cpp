// The validator kept beside the manifest of the last update: written and read back, and refused
// whenever it might not belong to the manifest beside it, so that a conditional request never
// stands for another manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/kept_manifest.h"

namespace fs = std::filesystem;

namespace {

const std::string kUrl = "https://example.test/files/upd-manifest.txt";
const std::string kText = "upd-manifest 1\nversion 3\n";
// The entity tag keeps its double quotes as part of the value, and the read must give them back
// unchanged.
const CopyValidator kValidator{"\"66b1-1a4\"", "Tue, 06 Aug 2024 08:30:10 GMT"};
// The same second as kValidator's date, as seconds since 1970: 19941 days of 86400 s, plus 30610 s
// for 08:30:10.
constexpr std::int64_t kFetchedAt = 1722933010;

// Each row stores a validator, lets afterwards disturb one of the files, then reads. A refusal
// shows up as an empty optional.
TEST(KeptManifest, AValidatorIsReadOnlyWithTheManifestItWasStoredFor) {
    struct Case {
        const char* why;
        CopyValidator validator;
        std::function<void()> afterwards;  // what happens to the program directory after the store
        bool kept;
    } cases[] = {
        {"as stored", kValidator, nullptr, true},
        {"an entity tag alone", {"\"66b1-1a4\"", ""}, nullptr, true},
        {"a date alone", {"", "Tue, 06 Aug 2024 08:30:10 GMT"}, nullptr, true},
        {"no validator: none stored", {}, nullptr, false},
        {"a validator with a line end in it is not stored", {"\"a\"\nhash 00", ""}, nullptr, false},
        {"the manifest replaced since", kValidator, [] { writeFile(MANIFEST_NAME, "upd-manifest 1\nversion 4\n"); },
         false},
        {"the manifest gone", kValidator, [] { fs::remove(MANIFEST_NAME); }, false},
        {"its signature gone", kValidator, [] { fs::remove(MANIFEST_SIGNATURE_NAME); }, false},
        {"the validator garbled", kValidator, [] { writeFile(MANIFEST_VALIDATOR_NAME, "upd-validator 1\nurl x\n"); },
         false},
        // Without the time it came whole, nothing says how long the validator has stood for it.
        {"the form before, without a time", kValidator,
         [] {
             // The hash is that of the manifest in place, so a mismatch there cannot be what
             // refuses this row.
             writeFile(MANIFEST_VALIDATOR_NAME, "upd-validator 1\nurl " + kUrl + "\netag \"66b1-1a4\"\nlast-modified \nhash " +
                                                    digestHex(hashBytes(kText)) + "\n");
         },
         false},
        {"a time that is no number", kValidator,
         [] {
             // The 8 is the length of "fetched ", so the first digit is hit: "fetched 1722933010"
             // becomes "fetched x722933010". Change both together.
             std::string text = readFile(MANIFEST_VALIDATOR_NAME);
             writeFile(MANIFEST_VALIDATOR_NAME, text.replace(text.find("fetched ") + 8, 1, "x"));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        // The file names are relative, so this must come before the first write. Declared after
        // dir, it is also destroyed before it.
        ScopedCurrentDir inside(dir.path());
        writeFile(MANIFEST_NAME, kText);
        writeFile(MANIFEST_SIGNATURE_NAME, "signature\n");
        // Rows whose validator is not stored expect "" as well: leaving it out is no error to the
        // caller.
        EXPECT_EQ(storeManifestValidator(kUrl, c.validator, kText, kFetchedAt), "");
        // A nullptr row makes an empty std::function, and calling that would throw.
        if (c.afterwards) c.afterwards();
        std::optional<KeptManifest> kept = readKeptManifest();
        // A mismatch ends the whole test here, so later rows do not run.
        ASSERT_EQ(kept.has_value(), c.kept);
        if (!kept) continue;
        EXPECT_EQ(kept->url, kUrl);
        EXPECT_EQ(kept->validator.entityTag, c.validator.entityTag);
        EXPECT_EQ(kept->validator.lastModified, c.validator.lastModified);
        EXPECT_EQ(kept->fetchedAt, kFetchedAt);
        EXPECT_EQ(kept->text, kText);
        EXPECT_EQ(kept->signature, "signature\n");
    }
}

TEST(KeptManifest, AValidatorAlreadyKeptIsNotWrittenAgain) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    // No manifest has been written in this directory: the store works from the text it is passed.
    ASSERT_EQ(storeManifestValidator(kUrl, kValidator, kText, kFetchedAt), "");
    std::optional<platform::FileStamp> before = platform::fileStamp(MANIFEST_VALIDATOR_NAME);
    // Without this, two missing stamps would compare equal below and the test would pass with no
    // file.
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(storeManifestValidator(kUrl, kValidator, kText, kFetchedAt), "");
    EXPECT_EQ(platform::fileStamp(MANIFEST_VALIDATOR_NAME), before);
    // Another validator is written.
    ASSERT_EQ(storeManifestValidator(kUrl, {"\"other\"", ""}, kText, kFetchedAt), "");
    EXPECT_NE(platform::fileStamp(MANIFEST_VALIDATOR_NAME), before);
}

}  // namespace
