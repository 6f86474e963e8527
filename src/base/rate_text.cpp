/*
 * Reads a rate in integers only: the suffix picks the unit, the whole part and the fraction are
 * scaled by it separately, and their sum is held against the two limits.
 */
#include "base/rate_text.h"

#include "base/text.h"

namespace {

constexpr const char* kForm = "a rate is bytes per second, with k (KiB) or M (MiB) after the number: 300k, 2M, 1.5M";

}  // namespace

RateText parseRate(std::string_view text) {
    std::string_view rest = text;
    std::uint64_t unit = 1;
    if (!rest.empty() && (rest.back() == 'k' || rest.back() == 'K')) unit = 1024;
    if (!rest.empty() && (rest.back() == 'm' || rest.back() == 'M')) unit = 1024 * 1024;
    if (unit != 1) rest.remove_suffix(1);
    std::string_view whole = rest.substr(0, rest.find('.'));
    // A second point stays in the fraction, where allDigits refuses it.
    std::string_view fraction = whole.size() < rest.size() ? rest.substr(whole.size() + 1) : std::string_view();
    bool hasPoint = whole.size() < rest.size();
    // At most 6 digits of fraction: enough for a byte of a MiB, and no overflow below.
    std::optional<std::uint64_t> units = text::parseDecimal(whole, MOST_RATE);
    if (!units || (hasPoint && (fraction.empty() || fraction.size() > 6 || !text::allDigits(fraction))))
        return {0, kForm};
    // At most 2^40 times 2^20, which fits 64 bits.
    std::uint64_t bytes = *units * unit;
    if (hasPoint) {
        std::uint64_t scale = 1;
        for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
        // Multiplied before it is divided, so only part of a byte is lost. "1.5M" adds 5 * 1048576
        // / 10 = 524288 to 1048576.
        bytes += *text::parseDecimal(fraction) * unit / scale;
    }
    if (bytes < LEAST_RATE) return {0, "less than 1k: " + std::string(kForm)};
    if (bytes > MOST_RATE) return {0, "more than " + std::to_string(MOST_RATE / (1024 * 1024)) + "M"};
    return {bytes, ""};
}
