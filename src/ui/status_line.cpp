/*
 * Fits text to a pixel width and draws it into the status band. The fitting functions know nothing
 * of the font: they ask a `measure` callback, which is statusTextWidth when drawing. One file-wide
 * font is shared by measuring and drawing, set by openStatusFont and cleared by closeStatusFont.
 * While it is null, texts measure 0 and drawing only restores the background.
 */
#include "ui/status_line.h"

#include <SDL_ttf.h>

namespace {

TTF_Font* font = nullptr;

constexpr SDL_Color kTextColour{236, 242, 248, 0};
constexpr const char* kEllipsis = "...";

// The length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none, so
// that a text that is not UTF-8 is still cut somewhere.
std::size_t sequenceLength(unsigned char lead) {
    // 0xE2 gives 3, for instance. Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up give 1.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

// At 10 pixels a character and a width of 50, "abcdef" (60) becomes "ab...": "ab..." takes exactly
// 50 and "abc..." would take 60. When not even one character fits, the result is "..." alone,
// whatever its width.
std::string cutToWidth(const std::string& text, int width, const TextWidth& measure) {
    if (measure(text) <= width) return text;
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        // A sequence broken off by the end of the text is limited to the bytes that remain, so
        // `at` never passes the end.
        std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
        std::string longer = kept + text.substr(at, length);
        if (measure(longer + kEllipsis) > width) break;
        kept = std::move(longer);
        at += length;
    }
    return kept + kEllipsis;
}

// At 10 pixels a character, a width of 80 and two lines, "one two three four" gives "one two" and
// then "three...". An empty paragraph gives no lines.
std::vector<std::string> wrapToWidth(const std::string& paragraph, int width, int maxLines, const TextWidth& measure) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < paragraph.size() && static_cast<int>(lines.size()) < maxLines) {
        std::string rest = paragraph.substr(at);
        // The last line allowed takes all the remaining text, so that cutToWidth marks what is
        // lost with "...".
        if (static_cast<int>(lines.size()) + 1 == maxLines || measure(rest) <= width) {
            lines.push_back(cutToWidth(rest, width, measure));
            break;
        }
        // The most words that fit; at least one, cut when it alone is too wide.
        std::size_t end = rest.find(' ');
        if (end == std::string::npos) end = rest.size();
        // Tries one more word each time and keeps the last end that fitted. A `next` of npos
        // stands for the end of the text and is tried once.
        for (std::size_t next = rest.find(' ', end + 1);; next = rest.find(' ', next + 1)) {
            std::size_t candidate = next == std::string::npos ? rest.size() : next;
            if (measure(rest.substr(0, candidate)) > width) break;
            end = candidate;
            if (next == std::string::npos) break;
        }
        lines.push_back(cutToWidth(rest.substr(0, end), width, measure));
        // Skipping the spaces starts the next line on a word, and moves `at` forward even when the
        // text began with a space and `end` is 0.
        at += end;
        while (at < paragraph.size() && paragraph[at] == ' ') ++at;
    }
    return lines;
}

bool openStatusFont(const std::string& path, std::string& why) {
    if (TTF_WasInit() == 0 && TTF_Init() != 0) {
        why = std::string("SDL_ttf cannot start: ") + TTF_GetError();
        return false;
    }
    font = TTF_OpenFont(path.c_str(), kStatusPointSize);
    if (font == nullptr) {
        why = path + ": " + TTF_GetError();
        // The error text is copied into `why` before SDL_ttf is shut down.
        TTF_Quit();
        return false;
    }
    return true;
}

void closeStatusFont() {
    // A null font means that there is nothing to undo, so a second call does not reach TTF_Quit
    // again.
    if (font == nullptr) return;
    TTF_CloseFont(font);
    font = nullptr;
    TTF_Quit();
}

bool statusFontOpen() {
    return font != nullptr;
}

int statusTextWidth(const std::string& text) {
    int w = 0;
    int h = 0;
    if (font == nullptr || TTF_SizeUTF8(font, text.c_str(), &w, &h) != 0) return 0;
    return w;
}

void drawStatusLines(SDL_Surface* target, SDL_Surface* background, const std::vector<std::string>& lines) {
    if (target == nullptr) return;
    SDL_Rect band = kStatusBand;
    if (background != nullptr) {
        // SDL writes the clipped rectangle back into the destination, so it gets a copy and `band`
        // stays whole for the text below.
        SDL_Rect place = band;
        SDL_BlitSurface(background, &band, target, &place);
    }
    if (font != nullptr) {
        const int lineHeight = TTF_FontLineSkip(font);
        for (int i = 0; i < static_cast<int>(lines.size()) && i < kStatusLines; ++i) {
            std::string text = cutToWidth(lines[i], band.w, statusTextWidth);
            // A blank line still uses up its row, because `i` moves on.
            if (text.empty()) continue;
            SDL_Surface* rendered = TTF_RenderUTF8_Blended(font, text.c_str(), kTextColour);
            if (rendered == nullptr) continue;
            // The band clips what a tall glyph would draw below it.
            SDL_Rect source{0, 0, static_cast<Uint16>(std::min<int>(rendered->w, band.w)),
                            static_cast<Uint16>(std::min<int>(rendered->h, band.h - i * lineHeight))};
            SDL_Rect place{band.x, static_cast<Sint16>(band.y + 2 + i * lineHeight), 0, 0};
            SDL_BlitSurface(rendered, &source, target, &place);
            SDL_FreeSurface(rendered);
        }
    }
    if (target == SDL_GetVideoSurface()) SDL_UpdateRect(target, band.x, band.y, band.w, band.h);
}
