// How the debug log ends its lines: it is a text file, opened in text mode, which Windows writes
// with CR LF.
#pragma once

#ifdef _WIN32
inline constexpr const char* kLogLineEnd = "\r\n";
#else
inline constexpr const char* kLogLineEnd = "\n";
#endif
