// Which CAs an HTTPS handshake is given, for each way the program and the tests name them and
// each kind of system CA directory: the hashed directory takes the bundle's place, what bin/ca.pem
// adds is handed over beside it, and everything else is as libcurl's own bundle would have it.
#include <gtest/gtest.h>

#include <string>

#include "source/http/http_trust.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kSystem = "-----BEGIN CERTIFICATE-----\nSYSTEM\n-----END CERTIFICATE-----\n";
constexpr const char* kAdded = "-----BEGIN CERTIFICATE-----\nADDED\n-----END CERTIFICATE-----\n";
constexpr const char* kTests = "-----BEGIN CERTIFICATE-----\nTESTS\n-----END CERTIFICATE-----\n";

TEST(HttpTrust, ChoosesTheDirectoryInPlaceOfTheBundleWhereItIsHashed) {
    struct Case {
        const char* why;
        bool hashed;       // whether the system's directory holds hash names
        bool testsFile;    // a CA file of the tests in place of the system's
        bool added;        // bin/ca.pem
        bool addedReadable;
        // Expected: the directory given ("" for libcurl's own), the file, the text handed over.
        bool directory;
        const char* file;  // "system", "tests" or ""
        std::string blob;
        bool useBlob;
    } cases[] = {
        {"the system's alone, hashed", true, false, false, true, true, "", "", false},
        {"the system's alone, not hashed: the bundle", false, false, false, true, false, "system", "", false},
        // bin/ca.pem's certificates alone: the directory has the system's.
        {"bin/ca.pem beside a hashed directory", true, false, true, true, true, "", kAdded, true},
        {"bin/ca.pem gone: the directory alone", true, false, true, false, true, "", "", false},
        {"bin/ca.pem without a hashed directory: one text", false, false, true, true, false, "",
         std::string(kSystem) + kAdded, true},
        // The tests' file replaces the system's CAs, so the directory does not stand in for it.
        {"the tests' file, hashed directory", true, true, false, true, false, "tests", "", false},
        {"the tests' file and bin/ca.pem", true, true, true, true, false, "", std::string(kTests) + kAdded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        writeFile(dir / "system.pem", kSystem);
        writeFile(dir / "tests.pem", kTests);
        if (c.addedReadable) writeFile(dir / "added.pem", kAdded);
        TempDir systemDirectory;
        writeFile(systemDirectory / (c.hashed ? "4042bcee.0" : "ISRG_Root_X1.pem"), kSystem);
        TrustChoice choice = chooseTrust(c.testsFile ? dir / "tests.pem" : "", c.added ? dir / "added.pem" : "",
                                         dir / "system.pem", systemDirectory.path());
        EXPECT_EQ(choice.directory, c.directory ? systemDirectory.path() : "");
        std::string file = std::string(c.file) == "system" ? dir / "system.pem"
                           : std::string(c.file) == "tests" ? dir / "tests.pem"
                                                             : "";
        EXPECT_EQ(choice.file, file);
        EXPECT_EQ(choice.useBlob, c.useBlob);
        if (c.useBlob) {
            EXPECT_EQ(choice.blob, c.blob);
        }
    }
}

}  // namespace
