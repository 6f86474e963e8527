/*
 * Keeps this installation's rollout number on disk and decides from it which release to take.
 * rolloutDraw reads the number or draws and stores one; chooseRollout touches no file and gets the
 * number as an argument.
 */
#include "update/rollout.h"

#include <sodium.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"

namespace {

// "9999\n" and a little room; anything longer is none of ours.
constexpr std::size_t kMaxDrawFileBytes = 16;

std::optional<int> readDraw() {
    std::FILE* file = platform::openFile(ROLLOUT_DRAW_NAME, "rb");
    if (file == nullptr) return std::nullopt;
    char buffer[kMaxDrawFileBytes];
    std::size_t length = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::string_view text(buffer, length);
    // A full buffer means the file may go on beyond what was read, so it is refused too. "42\n"
    // gives 42; without the newline it gives nothing.
    if (length == sizeof buffer || !text.ends_with('\n')) return std::nullopt;
    std::optional<std::uint64_t> number =
        text::parseDecimal(text.substr(0, text.size() - 1), ROLLOUT_DRAW_RANGE - 1, text::LeadingZeros::Refused);
    if (!number) return std::nullopt;
    return static_cast<int>(*number);
}

std::string percent(int share) {
    return std::to_string(share) + " %";
}

}  // namespace

RolloutDraw rolloutDraw(bool lookOnly) {
    RolloutDraw draw;
    draw.number = readDraw();
    if (draw.number || lookOnly) return draw;
    // sodium_init returns 1 when the library is already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        draw.problem = "no random numbers (libsodium did not start)";
        return draw;
    }
    // The upper bound is excluded: 0 to 9999.
    const int number = static_cast<int>(randombytes_uniform(ROLLOUT_DRAW_RANGE));
    const std::string text = std::to_string(number) + "\n";
    std::string error = platform::replaceFile(ROLLOUT_DRAW_NAME, text.data(), text.size());
    if (!error.empty()) {
        // A number drawn afresh each run would put the installation inside sooner or later.
        draw.problem = std::string(ROLLOUT_DRAW_NAME) + ": " + error;
        return draw;
    }
    // Set only after the write succeeded, so a number that was not kept is never used.
    draw.number = number;
    draw.drawnNow = true;
    return draw;
}

RolloutChoice chooseRollout(const Manifest& manifest, bool attended, std::int64_t appliedVersion,
                            std::optional<int> draw) {
    if (!manifest.rollout || *manifest.rollout >= 100 || manifest.version <= appliedVersion) return {};
    const int share = *manifest.rollout;
    // With a share of 25 the bound is 25 × 100 = 2500: 2499 is inside, 2500 is not. A share of 0
    // shuts out attended runs as well.
    const bool inside = share > 0 && (attended || (draw && *draw < share * (ROLLOUT_DRAW_RANGE / 100)));
    if (inside) return {};
    std::string why = "release " + std::to_string(manifest.version) +
                      (share == 0 ? " is halted (rolled out to 0 %)"
                                  : " is rolled out to " + percent(share) + " of the installations, not yet to this one");
    // With release 9 offered and 8 named as previous, an installation at 7 takes 8, and one at 8
    // stays.
    if (manifest.previous && manifest.previous->version > appliedVersion)
        return {RolloutTake::Previous, why + "; taking the release before it, " + std::to_string(manifest.previous->version)};
    if (appliedVersion == 0) return {};
    return {RolloutTake::Stay, why + "; staying at " + std::to_string(appliedVersion)};
}
