// The status line: a band of the window body, below the buttons and above the bar, that the
// background leaves for it, with up to two lines of text drawn with SDL_ttf in the font shipped
// beside the program. Main thread only.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>
#include <vector>

// The band, in window coordinates.
inline constexpr SDL_Rect kStatusBand{10, 229, 250, 32};
inline constexpr int kStatusLines = 2;
inline constexpr int kStatusPointSize = 10;

// The width in pixels a text would take; the fitting below is tested with the real font's.
using TextWidth = std::function<int(const std::string&)>;

// `text` whole when it fits `width`, else as many of its first characters (whole UTF-8
// sequences, never part of one) as fit followed by "...".
std::string cutToWidth(const std::string& text, int width, const TextWidth& measure);

// `paragraph` broken between words into at most `maxLines` lines of `width`; a word wider than a
// line, and the rest of the text when the lines run out, cut by cutToWidth.
std::vector<std::string> wrapToWidth(const std::string& paragraph, int width, int maxLines, const TextWidth& measure);

// Opens the font at `path` at kStatusPointSize (SDL_ttf started first). False, with the reason in
// `why`, when it cannot: the window then has no status line.
bool openStatusFont(const std::string& path, std::string& why);
void closeStatusFont();
bool statusFontOpen();

// The width of `text` in the status font; 0 without one.
int statusTextWidth(const std::string& text);

// Puts `background`'s pixels of the band back on `target` (or leaves them as they are without
// a background) and draws `lines`, each cut to the band's width, one under the other. Draws no
// text without the font. Refreshes only the band when `target` is the screen.
void drawStatusLines(SDL_Surface* target, SDL_Surface* background, const std::vector<std::string>& lines);
