#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/ca_bundle.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kFirst = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
constexpr const char* kSecond = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";

TEST(CaBundle, AddsTheFileToTheOthers) {
    struct Case {
        const char* why;
        const char* base;   // content of the base file; null: no such file
        const char* added;  // content of the added file; null: no such file
        std::string pem;
        bool problem;
    } cases[] = {
        // A base without its last line end must not run into the added file's first line.
        {"both, the base without a last line end", kFirst, kSecond, std::string(kFirst) + "\n" + kSecond, false},
        {"both whole", kSecond, kSecond, std::string(kSecond) + kSecond, false},
        {"a base that cannot be read leaves the added CAs", nullptr, kSecond, kSecond, true},
        {"an added file that cannot be read leaves the base", kSecond, nullptr, kSecond, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        if (c.base != nullptr) writeFile(dir / "base.pem", c.base);
        if (c.added != nullptr) writeFile(dir / "added.pem", c.added);
        CaBundle bundle = combineCas(dir / "base.pem", dir / "added.pem");
        EXPECT_EQ(bundle.pem, c.pem);
        EXPECT_EQ(!bundle.problem.empty(), c.problem) << bundle.problem;
    }
}

// Only the names OpenSSL looks a CA up by make a directory one to use in place of the bundle: a
// directory of certificates under other names would trust nothing.
TEST(CaBundle, TellsAHashedDirectoryByItsNames) {
    struct Case {
        const char* why;
        std::vector<std::string> names;  // files in the directory
        bool hashed;
    } cases[] = {
        {"a certificate's link beside its file", {"ISRG_Root_X1.pem", "4042bcee.0"}, true},
        {"a second certificate of the same hash", {"4042bcee.1"}, true},
        {"certificates under their own names only", {"ISRG_Root_X1.pem", "ca-certificates.crt"}, false},
        {"a revocation list's name trusts nothing", {"4042bcee.r0"}, false},
        {"upper-case digits are not OpenSSL's", {"4042BCEE.0"}, false},
        {"seven digits", {"4042bce.0"}, false},
        {"no number after the dot", {"4042bcee."}, false},
        {"something after the number", {"4042bcee.0.pem"}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        for (const std::string& name : c.names) writeFile(dir / name, kFirst);
        EXPECT_EQ(isHashedCaDirectory(dir.path()), c.hashed);
    }
    TempDir dir;
    EXPECT_FALSE(isHashedCaDirectory(dir / "missing")) << "a directory that is not there";
    EXPECT_FALSE(isHashedCaDirectory("")) << "no directory named";
}

TEST(CaBundle, ReadsOneFileAlone) {
    TempDir dir;
    writeFile(dir / "added.pem", kSecond);
    CaBundle read = readCaFile(dir / "added.pem");
    EXPECT_EQ(read.pem, kSecond);
    EXPECT_EQ(read.problem, "");
    CaBundle missing = readCaFile(dir / "missing.pem");
    EXPECT_EQ(missing.pem, "");
    EXPECT_NE(missing.problem.find("missing.pem: "), std::string::npos) << missing.problem;
}

}  // namespace
