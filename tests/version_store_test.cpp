// The version floor as upd-version.txt and the kept manifest hold it together: a plain delete of
// one of them leaves the floor standing, and the key line a rotation adds is read back exactly.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "trust/manifest.h"
#include "trust/version_store.h"

namespace {

struct Case {
    const char* why;
    const char* versionFile;  // nullptr: no such file
    const char* keptManifest;  // nullptr: no such file
    std::int64_t version;
    std::string keyId;
    std::string problem;
};

TEST(VersionStore, TheFloorIsTheLargerOfTheVersionFileAndTheKeptManifest) {
    const Case cases[] = {
        {"nothing stored yet", nullptr, nullptr, 0, "", ""},
        {"the version alone, as ever", "8\n", nullptr, 8, "", ""},
        {"with the key a rotation named", "8\nkey 2390D59D9FC471B5\n", nullptr, 8, "2390D59D9FC471B5", ""},
        {"a key id minisign prints without its leading zero", "8\nkey DD464C886230254\n", nullptr, 8, "DD464C886230254",
         ""},
        // Anything but the program's own form was written by someone else.
        {"a key line that names no key id", "8\nkey someone\n", nullptr, 0, "", "upd-version.txt: not a version"},
        {"an empty key line", "8\nkey \n", nullptr, 0, "", "upd-version.txt: not a version"},
        // The version file deleted: the kept manifest of the last clean run still holds the floor.
        {"no version file beside a kept manifest", nullptr, "upd-manifest 1\nversion 5\n", 5, "", ""},
        {"a version file below the kept manifest", "3\n", "upd-manifest 1\nversion 5\n", 5, "", ""},
        {"a version file above the kept manifest", "9\n", "upd-manifest 1\nversion 5\n", 9, "", ""},
        // A kept manifest that cannot be read raises nothing, and refuses nothing either.
        {"a kept manifest that is no manifest", "4\n", "garbage\n", 4, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        ScopedCurrentDir inside(dir.path());
        if (c.versionFile != nullptr) writeFile(STORED_VERSION_NAME, c.versionFile);
        if (c.keptManifest != nullptr) writeFile(MANIFEST_NAME, c.keptManifest);
        StoredVersion stored = readStoredVersion();
        EXPECT_EQ(stored.problem, c.problem);
        if (!c.problem.empty()) continue;
        EXPECT_EQ(stored.version, c.version);
        EXPECT_EQ(stored.keyId, c.keyId);
    }
}

TEST(VersionStore, TheKeyLineOutlivesTheReleaseStoredAfterTheRun) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    ASSERT_EQ(storeVersionFloor(9, "2390D59D9FC471B5"), "");
    EXPECT_EQ(readFile(STORED_VERSION_NAME), "9\nkey 2390D59D9FC471B5\n");
    ASSERT_EQ(storeAppliedRelease(9, "upd-manifest 1\nversion 9\n", "signature\n"), "");
    EXPECT_EQ(readFile(STORED_VERSION_NAME), "9\nkey 2390D59D9FC471B5\n");
    ASSERT_EQ(storeVersionFloor(10, ""), "");
    EXPECT_EQ(readFile(STORED_VERSION_NAME), "10\n");
}

}  // namespace
