/*
 * Builds a caption within a byte limit, cutting an overlong name from its front.
 */
#include "update/captions.h"

std::string captionWithName(const std::string& prefix, const std::string& name,
                            const std::string& suffix) {
    if (prefix.size() + name.size() + suffix.size() <= kMaxCaption) return prefix + name + suffix;
    const std::string ellipsis = "...";
    std::string::size_type room = kMaxCaption - prefix.size() - suffix.size() - ellipsis.size();
    // After "Downloading " with no suffix, room is 254 - 12 - 3 = 239, so a 300-byte name is cut
    // at 61.
    std::string::size_type from = name.size() - room;
    // Cut between characters, never inside one: a caption stays UTF-8.
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
    return prefix + ellipsis + name.substr(from) + suffix;
}
