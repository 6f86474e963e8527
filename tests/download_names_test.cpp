/*
 * Pins down which names count as archives and how a long name is shortened so that its caption
 * fits kMaxCaption.
 */
#include <gtest/gtest.h>

#include "update/captions.h"
#include "update/download.h"
#include "update/extract.h"

namespace {

// The match is case-sensitive and needs no dot, so "datatgz" passes and "data.TGZ" fails; "gz",
// shorter than the ending itself, must simply give false.
TEST(IsArchiveName, LooksAtTheLastThreeCharactersOnly) {
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"data.tgz", true},  {"datatgz", true},    {"data.TGZ", false}, {"data.tar.gz", false},
        {"data.tgz.old", false}, {"gz", false}, {"tgz", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isArchiveName(c.name), c.expected) << c.name;
    }
}

TEST(CaptionWithName, KeepsTheEndOfALongName) {
    std::string shortName = "readme.txt";
    EXPECT_EQ(captionWithName("Downloading ", shortName), "Downloading readme.txt");

    std::string longName = std::string(300, 'a') + "-the-end.bin";
    std::string caption = captionWithName("Downloading ", longName);
    EXPECT_EQ(caption.size(), kMaxCaption);
    EXPECT_EQ(caption.rfind("Downloading ...", 0), 0u) << caption;
    EXPECT_EQ(caption.substr(caption.size() - 12), "-the-end.bin");

    // The suffix counts towards the limit: 12 characters of name plus 5 of " (12)" make the 17
    // compared.
    std::string counted = captionWithName("Extracting ", longName, " (12)");
    EXPECT_EQ(counted.size(), kMaxCaption);
    EXPECT_EQ(counted.substr(counted.size() - 17), "-the-end.bin (12)");
}

}  // namespace
