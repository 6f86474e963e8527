// A rate as a person writes it on the command line or in bin/upd.ini: bytes per second, with k
// for KiB (1024) or M for MiB (1048576) after the number, which may have a fraction. Pure; any
// thread.
//
//   "300k" -> 307200     "2M" -> 2097152     "1.5M" -> 1572864     "65536" -> 65536
//   "" "k" "2 M" "-1k" "2MB" "1e6" "0.5" "2.k" -> not parsed (an explaining sentence instead)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The least rate taken: below it a link would look broken to the connections' own clocks.
inline constexpr std::uint64_t LEAST_RATE = 1024;
// The most: past it a cap means nothing.
inline constexpr std::uint64_t MOST_RATE = 1ull << 40;

struct RateText {
    std::uint64_t bytesPerSecond = 0;  // 0 when not parsed
    std::string problem;               // "" when parsed, else why, to follow the text quoted
};

// `text` as a rate of LEAST_RATE up to MOST_RATE bytes per second; a fraction of a byte is cut.
RateText parseRate(std::string_view text);
