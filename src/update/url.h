// Composing remote URLs from listing names.
#pragma once

#include <string>
#include <string_view>

// `directoryUrl` followed by `name`, percent-encoded where a URL needs it: a space, "%", "#", "?",
// control bytes and bytes outside ASCII. Every other byte is appended as it is.
std::string appendName(const std::string& directoryUrl, std::string_view name);

// The URL of a subdirectory of the directory URL `url`: its name appended and "/".
std::string childDirectoryUrl(const std::string& url, const std::string& name);
