// Composing remote URLs from listing names.
#pragma once

#include <string>
#include <string_view>

// `directoryUrl` followed by `name`, percent-encoded so that the name reaches the server exactly
// as it was listed: every byte but letters, digits and "-", ".", "_" and "~" is encoded. That
// takes in every character with a meaning in a URL (";" among them, which would otherwise start
// a ";type=" instruction to libcurl), a space, control bytes and bytes outside ASCII. A name
// beginning with "~" right below an FTP server's top directory is written "%2E/~...", so that the
// path sent begins with "./" and is not taken for a home directory; over HTTP it goes as it is.
std::string appendName(const std::string& directoryUrl, std::string_view name);

// The URL of a subdirectory of the directory URL `url`: its name appended and "/".
std::string childDirectoryUrl(const std::string& url, const std::string& name);

// `path` (a server's directory, "/" first) as the absolute path of an FTP URL: "%2F" for the
// leading "/", then each segment encoded as appendName encodes a name, the separators kept.
// "/" gives "%2F", "/srv/ftp" gives "%2Fsrv/ftp".
std::string absolutePathForUrl(std::string_view path);
