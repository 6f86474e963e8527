#include "update/captions.h"

std::string captionWithName(const std::string& prefix, const std::string& name,
                            const std::string& suffix) {
    if (prefix.size() + name.size() + suffix.size() <= kMaxCaption) return prefix + name + suffix;
    const std::string ellipsis = "...";
    std::string::size_type room = kMaxCaption - prefix.size() - suffix.size() - ellipsis.size();
    return prefix + ellipsis + name.substr(name.size() - room) + suffix;
}
