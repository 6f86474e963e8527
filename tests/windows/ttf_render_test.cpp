// The window's text on Windows: SDL_ttf and FreeType as scripts/windows-libraries cross-builds
// them, and the font the build puts in bin/, open and draw readable text off-screen.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string kFontPath = std::string(UPD_BINARY_DIR) + "/bin/font.ttf";

// The characters of a UTF-8 string (those of the status line are at most three bytes each).
std::vector<Uint16> codePoints(const std::string& utf8) {
    std::vector<Uint16> points;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        Uint16 point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : (lead & 0x0F);
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            point = static_cast<Uint16>((point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F));
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

// The columns and rows a drawn text has ink in, read back through the surface's own format.
struct Ink {
    int pixels = 0;
    int left = -1, right = -1, top = -1, bottom = -1;
};

Ink inkOf(SDL_Surface* surface) {
    Ink ink;
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    const int bytes = surface->format->BytesPerPixel;
    for (int y = 0; y < surface->h; ++y) {
        const auto* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w; ++x) {
            Uint32 pixel = 0;
            std::copy(row + x * bytes, row + (x + 1) * bytes, reinterpret_cast<Uint8*>(&pixel));
            Uint8 r, g, b, a;
            SDL_GetRGBA(pixel, surface->format, &r, &g, &b, &a);
            if (a == 0) continue;
            ++ink.pixels;
            ink.left = ink.left < 0 ? x : std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = ink.top < 0 ? y : std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    return ink;
}

class TtfRender : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TTF_Init(), 0) << "TTF_Init: " << TTF_GetError();
        font_ = TTF_OpenFont(kFontPath.c_str(), 14);
        ASSERT_NE(font_, nullptr) << "TTF_OpenFont(" << kFontPath << "): " << TTF_GetError();
    }
    void TearDown() override {
        if (font_) TTF_CloseFont(font_);
        if (TTF_WasInit()) TTF_Quit();
    }
    TTF_Font* font_ = nullptr;
};

TEST_F(TtfRender, TheStatusLineIsDrawnInkedAcrossItsWidth) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"Up to date", "plain ASCII"},
        {"Updated: 12 files, 3.4 MB", "digits and punctuation"},
        {"Ärger.txt – 30 MB more are needed…", "UTF-8 beyond Latin-1: dash and ellipsis"},
    };
    const SDL_Color black = {0, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " (" + c.why + ")");
        // A font without a character map draws every character as the same empty box.
        for (Uint16 point : codePoints(c.text)) {
            EXPECT_TRUE(TTF_GlyphIsProvided(font_, point)) << "no glyph for U+" << std::hex << point;
        }
        int width = 0, height = 0;
        ASSERT_EQ(TTF_SizeUTF8(font_, c.text, &width, &height), 0) << TTF_GetError();
        SDL_Surface* surface = TTF_RenderUTF8_Blended(font_, c.text, black);
        ASSERT_NE(surface, nullptr) << "TTF_RenderUTF8_Blended: " << TTF_GetError();
        EXPECT_EQ(surface->w, width);
        EXPECT_EQ(surface->h, height);
        const Ink ink = inkOf(surface);
        SDL_FreeSurface(surface);
        // Ink from the first letter to the last, on a band of the line, and only part of it
        // covered: text, rather than nothing, a bar or a filled box.
        EXPECT_GT(ink.pixels, 0);
        EXPECT_LE(ink.left, 3) << "first letter not at the start";
        EXPECT_GE(ink.right, width - 4) << "last letter not at the end";
        EXPECT_GE(ink.bottom - ink.top, height / 2) << "ink rows " << ink.top << ".." << ink.bottom;
        EXPECT_LT(ink.pixels, width * height / 2) << "more than half the line is ink";
    }
}

}  // namespace
