// Caption texts that carry a file name.
#pragma once

#include <string>

// The longest caption text the window is given.
inline constexpr std::string::size_type kMaxCaption = 254;

// prefix + name + suffix; when that would pass kMaxCaption, the name's beginning gives way to
// "..." so that its end, which tells files apart, stays readable.
std::string captionWithName(const std::string& prefix, const std::string& name,
                            const std::string& suffix = "");
