// The status line: its words for each way a run ends, and its drawing with the real font on a
// surface read back, against the same lines drawn by SDL_ttf directly.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_ttf.h>

#include <set>
#include <string>
#include <vector>

#include "ui/status_line.h"
#include "ui/status_text.h"

namespace {

// The font is read from the build tree, so it must be in place under bin before these tests run;
// openStatusFont and the reference font both load this same path.
const std::string kFont = std::string(UPD_BINARY_DIR) + "/bin/font.ttf";
// Only compared as text at the end of the sentences; the tests put no file there.
const std::string kLog = "/opt/game/debug.log";
// Red, green and blue of the ground behind the text. On the 16-bit test surfaces it is stored
// coarser, as 5, 13 and 8 (40 >> 3, 52 >> 2, 70 >> 3), alike for the drawn band and the reference,
// so the loss cancels out.
constexpr Uint8 kGround[3] = {40, 52, 70};

// A run that ended with an error and fetched nothing: the two zeros stand where the "Updated: 3
// files, 2.5 MB" case below has 3 and 2'450'000. The verdict is left out of the braces and keeps
// its default, so the text has to come from the failure and its reason.
RunSummary failed(TransferFailure failure, const std::string& why) {
    return {1, 0, 0, failure, why};
}

// The sentence is what failureSentence gives; endText adds where the log is, so that part is not
// in the table.
struct Cause {
    const char* name;
    RunSummary summary;
    std::string sentence;
};

// One row per cause, each with the reason as the engine's log gives it.
const std::vector<Cause> kCauses = {
    {"dead host", failed(TransferFailure::LinkBroke, "Couldn't connect to server (Failed to connect to 127.0.0.1 port 9)"),
     "The update server cannot be reached. Check the connection and press Update."},
    // a download cut by the host going away: the line comes without a kind
    {"dead host mid-file", failed(TransferFailure::None, "downloadFile: transfer failed: ftp://h/a: Couldn't connect to server"),
     "The update server cannot be reached. Check the connection and press Update."},
    {"unknown name", failed(TransferFailure::LinkBroke, "Could not resolve host: updates.example.org"),
     "The update server's name is unknown. Check the connection and press Update."},
    {"proxy credentials", failed(TransferFailure::Final, "the proxy http://127.0.0.1:3128 refused the credentials (HTTP 407)"),
     "The proxy refused the user name or password."},
    {"proxy down", failed(TransferFailure::LinkBroke, "the proxy http://127.0.0.1:3128 cannot be reached (Couldn't connect to server)"),
     "The proxy cannot be reached. Check the proxy settings and press Update."},
    {"disk full", failed(TransferFailure::None, "downloadFile: cannot write big.pak: No space left on device"),
     "The disk is full: 30.0 MB more are needed. Free some space and press Update."},
    {"folder not writable", failed(TransferFailure::None, "cannot create directory data: Permission denied"),
     "This folder cannot be written to: run the updater as a user who may change it."},
    {"read-only file system", failed(TransferFailure::None, "downloadFile: cannot write a.txt: Read-only file system"),
     "This folder cannot be written to: run the updater as a user who may change it."},
    {"read-only file", failed(TransferFailure::None, "downloadFile: cannot write readme.txt: the file is read-only"),
     "A file here is read-only, so it was left as it was. Make it writable and press Update."},
    {"older release", failed(TransferFailure::None, "manifest refused: version 7 is older than version 8, applied here"),
     "The release on the server is older than the one installed; nothing was changed."},
    {"expired", failed(TransferFailure::None, "manifest refused: expired on 2027-06-30"),
     "The release on the server has expired; nothing was changed. Tell the publisher."},
    {"TLS refused", failed(TransferFailure::TlsRefused, "TLS: the server's certificate was refused (self-signed)"),
     "The update server failed the security check; nothing was fetched."},
    // The files of a release whose entry point is up, not the release: its words come before the 404's.
    {"a release not fully published",
     failed(TransferFailure::NotThere,
            "downloadThread: release 9 is not fully published yet: no mirror has 3 of its files (the first: a.pak: "
            "HTTP 404: the server has no such file); staying at version 8"),
     "The new release is not all on the server yet; press Update later."},
    {"missing over HTTP", failed(TransferFailure::Final, "HTTP 404: the server has no such file"),
     "The release is not on the server. Check the address in bin/host.ini."},
    {"missing over FTP",
     failed(TransferFailure::Final, "Access denied to remote resource (Server denied you to change to the given directory)"),
     "The release is not on the server. Check the address in bin/host.ini."},
    {"busy server", failed(TransferFailure::Transient, "the server sent no listing (reply 450)"),
     "The update server is too busy. Press Update later."},
    {"anything else", failed(TransferFailure::Final, "extractArchive: maps.tgz: tar failed"), "The update did not finish."},
};

using Pixels = std::vector<Uint16>;

// The size and pixel layout of the window the line is drawn on. The caller owns the surface and
// frees it with SDL_FreeSurface.
SDL_Surface* windowSurface() {
    // The masks give 5 bits of red, 6 of green and 5 of blue, with no alpha. pixel() relies on the
    // 16-bit depth; another depth here would make it read the wrong bytes.
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 270, 300, 16, 0xF800, 0x07E0, 0x001F, 0);
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, kGround[0], kGround[1], kGround[2]));
    return s;
}

Uint16 pixel(SDL_Surface* s, int x, int y) {
    // The pitch counts bytes and may include padding, so rows are stepped by it and not by the
    // width. With a pitch of 540, the pixel at x 5, y 2 is element 2 * 540 / 2 + 5 = 545.
    return static_cast<Uint16*>(s->pixels)[y * s->pitch / 2 + x];
}

// The right and bottom edges are exclusive, matching the loops in band(); otherwise the check for
// stray pixels would overlook one row and one column.
bool inBand(int x, int y) {
    const SDL_Rect& b = kStatusBand;
    return x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
}

// A copy of the band's pixels, row by row from the top. Being a plain vector it outlives the
// surface, compares with == and can be kept in a std::set.
Pixels band(SDL_Surface* s) {
    Pixels out;
    for (int y = kStatusBand.y; y < kStatusBand.y + kStatusBand.h; ++y)
        for (int x = kStatusBand.x; x < kStatusBand.x + kStatusBand.w; ++x) out.push_back(pixel(s, x, y));
    return out;
}

// Holds two separate fonts for each test: the one the status line code opens for itself, which
// statusTextWidth and drawStatusLines work with, and reference_, which only the expected picture
// uses. Tests that measure or draw need this fixture; those on plain wording use TEST alone.
class StatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Comes before TTF_OpenFont, which needs SDL_ttf initialised; nothing in this fixture does
        // that itself.
        ASSERT_TRUE(openStatusFont(kFont, why)) << why;
        // A font of our own, for the reference: the same file at the same size.
        reference_ = TTF_OpenFont(kFont.c_str(), kStatusPointSize);
        ASSERT_NE(reference_, nullptr) << TTF_GetError();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so the font may still
        // be null. It is closed before closeStatusFont because a font must not be closed once
        // SDL_ttf has been shut down.
        if (reference_ != nullptr) TTF_CloseFont(reference_);
        closeStatusFont();
    }

    // What the lines should look like: each drawn by SDL_ttf straight onto the ground.
    Pixels referenceBand(const std::vector<std::string>& lines) {
        SDL_Surface* s = windowSurface();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Blended text comes with an alpha channel, so the blit mixes the glyph edges with the
            // ground. The colour must equal the one the status line draws with, or every
            // comparison of bands fails.
            SDL_Surface* text = TTF_RenderUTF8_Blended(reference_, lines[i].c_str(), SDL_Color{236, 242, 248, 0});
            // The first line starts 2 pixels below the band's top and each further one a line skip
            // lower: with a skip of 15, the second starts at 17. A blit ignores the width and
            // height given here.
            SDL_Rect place{kStatusBand.x, static_cast<Sint16>(kStatusBand.y + 2 + i * TTF_FontLineSkip(reference_)), 0, 0};
            SDL_BlitSurface(text, nullptr, s, &place);
            SDL_FreeSurface(text);
        }
        Pixels out = band(s);
        SDL_FreeSurface(s);
        return out;
    }

    TTF_Font* reference_ = nullptr;
};

TEST_F(StatusLine, EachCauseHasItsSentence) {
    // The reason's words matter as well as the kind: "proxy down" and "dead host" are both
    // LinkBroke and both contain "Couldn't connect to server", yet need different sentences, so
    // the proxy has to be recognised first.
    for (const Cause& c : kCauses) {
        SCOPED_TRACE(c.name);
        // The 30'000'000 bytes are passed for each cause, but only the "disk full" sentence shows
        // them, as 30.0 MB with a megabyte of 1'000'000 bytes.
        EXPECT_EQ(failureSentence(c.summary, 30'000'000), c.sentence) << "reason: " << c.summary.why;
    }
}

// Takes each cause the whole way: endText makes the words, wrapToWidth the lines, drawStatusLines
// the pixels, which are then held against referenceBand.
TEST_F(StatusLine, EachCauseIsDrawnInTheBandAsSdlTtfDrawsIt) {
    std::set<Pixels> seen;
    std::set<std::string> sentences;
    for (const Cause& c : kCauses) {
        SCOPED_TRACE(c.name);
        // An empty last argument means the log could be written, so the text ends with its path.
        std::string text = endText(c.summary, 30'000'000, kLog, "");
        EXPECT_EQ(text, c.sentence + " The log: " + kLog);
        std::vector<std::string> lines = wrapToWidth(text, kStatusBand.w, kStatusLines, statusTextWidth);
        ASSERT_EQ(lines.size(), 2u) << text;
        for (const std::string& line : lines) EXPECT_LE(statusTextWidth(line), kStatusBand.w) << line;

        // Two equal surfaces: the background stays as it was, so a pixel in which the window
        // differs from it was changed by the drawing.
        SDL_Surface* background = windowSurface();
        SDL_Surface* window = windowSurface();
        drawStatusLines(window, background, lines);
        Pixels drawn = band(window);
        EXPECT_EQ(drawn, referenceBand(lines)) << "the band unlike SDL_ttf's own drawing of the lines";
        // The comparison above would also hold if both drawings came out blank; this one rules
        // that out.
        EXPECT_NE(drawn, band(background)) << "no text drawn";
        // Counted first and checked once, so that a stray drawing gives one message and not up to
        // thousands.
        int outside = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 270; ++x)
                if (!inBand(x, y) && pixel(window, x, y) != pixel(background, x, y)) ++outside;
        EXPECT_EQ(outside, 0) << "pixels changed outside the band";
        // Drawn again over an earlier text, the band shows the new one alone.
        drawStatusLines(window, background, {"Stopped"});
        // One short line over two long ones: anything left of the earlier text, such as its second
        // line, would show as a difference.
        EXPECT_EQ(band(window), referenceBand({"Stopped"}));
        SDL_FreeSurface(window);
        SDL_FreeSurface(background);
        // Three of the sentences serve two causes each and are rightly drawn alike, so only a
        // sentence's first appearance must bring a new picture.
        if (sentences.insert(c.sentence).second) {
            EXPECT_TRUE(seen.insert(drawn).second) << "drawn like another sentence";
        }
    }
}

TEST_F(StatusLine, TextThatDoesNotFitIsCutBetweenCharacters) {
    struct Case {
        const char* why;
        std::string text;
    };
    // Each text must be wider than the band, since the checks below expect it to be cut. The
    // letters of one to four bytes put the cut at different places within a character.
    const Case cases[] = {
        {"plain words", std::string(80, 'w')},
        {"two-byte letters", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }()},
        {"three-byte letters", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xE2\x82\xAC"; return s; }()},
        {"four-byte letters", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xF0\x9F\x98\x80"; return s; }()},
        {"a path", "Downloading " + std::string(30, 'x') + "/levels/" + std::string(30, 'y') + ".pak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string cut = cutToWidth(c.text, kStatusBand.w, statusTextWidth);
        // Stops the test before size() - 3 could wrap around, and asks for at least one byte of
        // text ahead of the dots.
        ASSERT_GE(cut.size(), 4u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "...");
        EXPECT_LE(statusTextWidth(cut), kStatusBand.w);
        std::string kept = cut.substr(0, cut.size() - 3);
        EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << "not the text's beginning: " << cut;
        // It ends where a character ends: the next byte of the text starts one.
        EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xC0, 0x80) << cut;
        // And it keeps as much as fits: one more character would not.
        std::size_t next = kept.size() + 1;
        while (next < c.text.size() && (static_cast<unsigned char>(c.text[next]) & 0xC0) == 0x80) ++next;
        // Here next lies one whole character past the kept text: after 20 bytes of two-byte
        // letters it goes to 21, then over the continuation byte to 22. Strictly greater, because
        // a text exactly as wide as the band still fits.
        EXPECT_GT(statusTextWidth(c.text.substr(0, next) + "..."), kStatusBand.w);
    }
    // A text that fits comes back whole, without dots.
    EXPECT_EQ(cutToWidth("Up to date", kStatusBand.w, statusTextWidth), "Up to date");
}

TEST(StatusText, RunningAndEndingLines) {
    struct Case {
        const char* why;
        RunningStatus status;
        std::vector<std::string> lines;
    };
    // The numbers are bytes done, bytes in total, bytes a second, the file's number and the count
    // of files. A zero total drops the second line, a zero rate drops the speed and time, a zero
    // file number drops "file 3 of 7". Time left is the remainder over the rate: (12.0 - 4.2) /
    // 1.3 = 6 s, and 30'000'000 / 100'000 = 300 s, shown as 5 min 0 s.
    const Case cases[] = {
        {"before the total", {"Checking filelist", 0, 0, 0, 0, 0}, {"Checking filelist"}},
        {"total, no rate yet", {"Comparing files", 1'500'000, 12'000'000, 0, 0, 4}, {"Comparing files", "1.5 of 12.0 MB"}},
        {"a file on its way",
         {"Downloading levels.pak", 4'200'000, 12'000'000, 1'300'000, 3, 7},
         {"Downloading levels.pak, file 3 of 7", "4.2 of 12.0 MB, 1.3 MB/s, 6 s left"}},
        {"slow, minutes left",
         {"Downloading a.bin", 0, 30'000'000, 100'000, 1, 1},
         {"Downloading a.bin, file 1 of 1", "0.0 of 30.0 MB, 100 kB/s, 5 min 0 s left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(runningLines(c.status), c.lines);
    }
    EXPECT_EQ(endText({0, 0, 0, TransferFailure::None, ""}, 0, kLog, ""), "Up to date");
    // 2'450'000 bytes are 2.45 MB, rounded up to 2.5.
    EXPECT_EQ(endText({0, 3, 2'450'000, TransferFailure::None, ""}, 0, kLog, ""), "Updated: 3 files, 2.5 MB");
    // Ten bytes would round to 0.0, but an update that fetched something shows at least 0.1 MB,
    // unlike the running line with its "0.0 of 30.0 MB". A single file also takes the singular.
    EXPECT_EQ(endText({0, 1, 10, TransferFailure::None, ""}, 0, kLog, ""), "Updated: 1 file, 0.1 MB");
    // Without a log, the window says so rather than naming a file that is not there.
    EXPECT_EQ(endText(failed(TransferFailure::LinkBroke, "Couldn't connect to server"), 0, kLog,
                      "debug.log cannot be created: Permission denied"),
              "The update server cannot be reached. Check the connection and press Update. No log was written: "
              "debug.log cannot be created: Permission denied");
}

// After a check of the files the line says its verdict, never an update's words: a check that
// found files changed is no "Up to date", and none of its errors is a transfer's.
TEST(StatusText, SaysAChecksVerdictAsItIs) {
    struct Case {
        const char* why;
        RunSummary summary;
        std::string logProblem;
        std::string text;
    };
    // Only the verdict is set; the other members keep their defaults, and a check without errors
    // names no log.
    RunSummary clean;
    clean.verdict = "All 6 files are release 1";
    RunSummary differs;
    // Errors without a failure kind or reason: the verdict must still be used in place of a
    // failure sentence, and the errors add the part about the log.
    differs.errors = 2;
    differs.verdict = "2 of 6 files differ from release 1; upd --repair fetches them again.";
    const Case cases[] = {
        {"the tree is the release", clean, "", "All 6 files are release 1"},
        {"files differ: where the log is", differs, "",
         "2 of 6 files differ from release 1; upd --repair fetches them again. The log: " + kLog},
        {"files differ and no log", differs, "debug.log cannot be created: Permission denied",
         "2 of 6 files differ from release 1; upd --repair fetches them again. No log was written: "
         "debug.log cannot be created: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(endText(c.summary, 0, kLog, c.logProblem), c.text);
    }
}

TEST(StatusText, WrapsBetweenWordsIntoTheLinesThereAre) {
    // Ten pixels a byte, so that the cases read in characters.
    TextWidth tenEach = [](const std::string& s) { return static_cast<int>(s.size()) * 10; };
    struct Case {
        const char* why;
        std::string text;
        int lines;
        std::vector<std::string> expected;
    };
    // At a width of 100 a line holds ten characters, and exactly ten still fit, as "Up to date"
    // shows. "aaaa bbbb" takes 90 and " cccc" would make it 140, so the break falls before "cccc".
    // On the last line the dots count too: "cccc dd" and "..." make ten. A word too wide is cut on
    // its own line and the next word starts a new one. Empty text gives no lines, not one empty
    // line.
    const Case cases[] = {
        {"fits one line", "Up to date", 2, {"Up to date"}},
        {"broken at the last space that fits", "aaaa bbbb cccc", 2, {"aaaa bbbb", "cccc"}},
        {"the rest cut on the last line", "aaaa bbbb cccc dddd eeee", 2, {"aaaa bbbb", "cccc dd..."}},
        {"a word wider than a line", "aaaaaaaaaaaaaa bb", 2, {"aaaaaaa...", "bb"}},
        {"one line only", "aaaa bbbb cccc", 1, {"aaaa bb..."}},
        {"empty", "", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(wrapToWidth(c.text, 100, c.lines, tenEach), c.expected);
    }
}

}  // namespace
