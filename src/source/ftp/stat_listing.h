// A directory's listing read from the answer to STAT on the control connection, which costs one
// round trip, against LIST's data connection (a passive-mode command, a connection, over TLS a
// handshake, then LIST and its final reply).
//
// The four servers the tests run answer "STAT <directory>" with the lines LIST would send, inside
// a multi-line reply of their own making:
//
//   213-Status of "/pub/d00":                      (pyftpdlib)
//   -rw-r--r--   1 root     root         1024 Jan 04 07:49 a.bin
//   213 End of status.
//
//   212-Status of /pub/d00:                        (ProFTPD: every line after a space)
//    drwxr-xr-x   3 root     root         4096 Jan  4 07:49 .
//   212 End of status
//
// vsftpd ("213-Status follows:") and ProFTPD list "." and ".." besides; vsftpd and Pure-FTPd
// answer a directory that is not there as an empty one, so an answer with no entry proves
// nothing and the directory goes by LIST. A server's answer is trusted only once the first
// directory's STAT and LIST have been compared entry for entry; a name beginning with "." that
// the compared directory did not show both ways sends its directory to LIST as well. Update thread, except
// StatReply::line (whichever thread drives the connection).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A STAT listing longer than this is not kept: the directory goes by LIST, whose listing has
// the bounds of any other transfer.
inline constexpr std::size_t STAT_LISTING_BYTES = 16 * 1024 * 1024;

// The lines of one STAT reply as libcurl hands them to the header function, among the other
// replies of the transfer (the greeting, the login's).
class StatReply {
public:
    // One reply line with its line end.
    void line(const char* bytes, std::size_t length);
    // The reply ended with the code it began with, and held no more than STAT_LISTING_BYTES.
    bool complete() const { return state_ == State::Ended; }
    // The lines between its first and its last, each ending in LF alone (as libcurl hands a
    // listing over), the space some servers put before each taken off.
    const std::string& listing() const { return listing_; }
    void clear();

private:
    enum class State { Before, Inside, Ended, TooLong };
    State state_ = State::Before;
    char code_[3] = {};
    std::string listing_;
};

// The argument of STAT for a directory whose URL path is `urlPath` ("pub/d00/", or "%2Fpub/d00/"
// from the root), relative to the server's entry directory `entryPath` (absolute). Both plain
// (see FtpTransport::listsByPath).
std::string statPath(std::string_view entryPath, std::string_view urlPath);

// Whether `listing` holds an entry other than "." and "..".
bool listsAnEntry(std::string_view listing);
// Whether `listing` holds an entry whose name begins with "." other than "." and "..": a server
// may show such names to STAT and hide them from LIST (vsftpd without force_dot_files).
bool holdsDotName(std::string_view listing);
// Whether two listings hold the same entries in the same order, "." and ".." aside: the same
// mode, size, date and name, line for line, and no line one of them could not read.
bool sameEntries(std::string_view a, std::string_view b);
