#include <gtest/gtest.h>

#include <string>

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

}  // namespace
