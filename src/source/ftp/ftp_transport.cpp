#include "source/ftp/ftp_transport.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/text.h"
#include "platform/platform.h"
#include "source/curl_words.h"
#include "source/ftp/tls_setup.h"
#include "source/url.h"

namespace {

using Clock = FtpConnection::Clock;

// libcurl hands over up to this many bytes per call: fewer calls, fewer progress notices.
constexpr long kReceiveChunk = 128 * 1024;

TransferFailure failureOf(CURLcode code) {
    if (code == CURLE_OK) return TransferFailure::None;
    if (code == CURLE_FTP_COULDNT_USE_REST) return TransferFailure::ResumeRefused;
    if (isBrokenLink(code)) return TransferFailure::LinkBroke;
    if (isTlsFailure(code)) return TransferFailure::TlsRefused;
    return TransferFailure::Final;
}

// A server may close an idle control connection just as libcurl takes it from its pool; the
// transfer then fails on its first command, through no fault of the server's files.
bool lostKeptConnection(CURL* handle, CURLcode code) {
    bool connectionLevel = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    long connects = -1;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    return connectionLevel && connects == 0;
}

// Whether the server took the transfer's connection in: it came from an earlier transfer, or its
// login went through. A 421 later on (libcurl's time-out again) is a session the server ended,
// which says nothing about how many connections it allows.
bool connectionAccepted(const FtpConnection& c) {
    bool greeted = c.firstReply == 220 || c.firstReply == 120 || c.firstReply == 421;
    return (c.firstReply != 0 && !greeted) || c.loginAccepted;
}

// A new connection turned away before the transfer could begin: vsftpd's and Pure-FTPd's
// limits per address answer 421 in place of the greeting, which libcurl reports as a time-out;
// others close or refuse. (The count of connections made includes a data connection, so it alone
// does not tell a new control connection.)
bool turnedAway(const FtpConnection& c, CURLcode code) {
    bool atLogin = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT ||
                   code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_LOGIN_DENIED || code == CURLE_GOT_NOTHING ||
                   code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
    long connects = 0;
    curl_easy_getinfo(c.handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return atLogin && connects > 0 && pretransfer == 0 && !connectionAccepted(c);
}

bool isListingUrl(const std::string& url) {
    return !url.empty() && url.back() == '/';
}

// A URL with nothing after the server ("ftp://host"): the transfer only logs in (see
// update/listing_tree.cpp, openConnections).
bool isLoginOnlyUrl(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    return scheme != std::string::npos && url.find('/', scheme + 3) == std::string::npos;
}

// Whether `path` holds only letters, digits, "/", ".", "_" and "-", with no part that begins
// with "-": nothing a server could read as an option, a glob pattern, a home directory or a
// word boundary in LIST's argument.
bool isPlainPath(std::string_view path) {
    char previous = '/';
    for (char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-';
        if (!plain || (c == '-' && previous == '/')) return false;
        previous = c;
    }
    return true;
}

// The path of `url` as it stands after the host: "%2Flat/d00/" for "ftp://h/%2Flat/d00/".
std::string_view urlPath(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? std::string_view() : std::string_view(url).substr(path + 1);
}

// The reply code at the start of a reply line ("230 Logged in", "230-Welcome"), or 0 for a line
// inside a multi-line reply.
int replyCode(const char* line, std::size_t length) {
    if (length < 4 || (line[3] != ' ' && line[3] != '-')) return 0;
    std::optional<std::uint64_t> code = text::parseDecimal(std::string_view(line, 3));
    return code ? static_cast<int>(*code) : 0;
}

// libcurl keeps a control connection after most failed commands, but one that a server answered
// with several replies (pyftpdlib does so for an over-long line) is out of step, and a later
// transfer of its connection would read another command's reply. Shut down, it looks closed by
// the server, and libcurl drops it instead of reusing it.
//
// Only after a failure that may have left it so: a file the server answered it does not have, or
// a refusal of ours (a write refused), leaves a connection fit for reuse, a round trip and, over
// TLS, a handshake cheaper than a new one. (A refused CWD is no such proof: pyftpdlib refuses an
// over-long one with two replies.)
void retireConnection(CURL* handle, CURLcode code) {
    switch (code) {
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FILESIZE_EXCEEDED:
        return;
    default:
        break;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        platform::shutDownSocket(static_cast<std::intptr_t>(socket));
}

// Adds to `sockets` what the transfer in `multi` waits on.
void addTransferSockets(CURLM* multi, std::vector<curl_waitfd>& sockets) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int highest = -1;
    if (curl_multi_fdset(multi, &readable, &writable, &failed, &highest) != CURLM_OK) return;
    for (int fd = 0; fd <= highest; ++fd) {
        short events = 0;
        if (FD_ISSET(fd, &readable)) events |= CURL_WAIT_POLLIN;
        if (FD_ISSET(fd, &writable)) events |= CURL_WAIT_POLLOUT;
        if (FD_ISSET(fd, &failed)) events |= CURL_WAIT_POLLPRI;
        if (events != 0) sockets.push_back({static_cast<curl_socket_t>(fd), events, 0});
    }
}

}  // namespace

FtpTransport::FtpTransport(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop)
    : connections_(connections), config_(config), stop_(stop), cap_(config.maxBytesPerSecond) {
    CURL* handle = connections_.firstHandle();
    if (handle == nullptr) return;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_TRANSFERTEXT, 0L);
    // host.ini is outside input: it may name an FTP or FTPS server and nothing else.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The listing already gave the size; the bytes received are checked against it, which also
    // catches a server that sends more than it announces.
    curl_easy_setopt(handle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveChunk);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stopCallback);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

// `url` with its path made absolute from the entry path. On a kept connection libcurl goes back
// to the entry directory (a "CWD /") before every change of directory along a relative path;
// along an absolute one it changes at once, a round trip less for every listing, and a file's
// RETR needs no change of directory at all. A URL whose path is absolute already ("%2F" first)
// is left alone, as is every URL while the entry path is not known.
std::string FtpTransport::absoluteUrl(const std::string& url) const {
    if (entryPath_.empty() || entryPath_[0] != '/') return url;
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return url;
    std::string rest = url.substr(path + 1);
    if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2' && (rest[2] == 'F' || rest[2] == 'f')) return url;
    std::string entry = absolutePathForUrl(entryPath_);
    if (entry.back() != '/' && (entry.size() < 3 || entry.compare(entry.size() - 3, 3, "%2F") != 0)) entry += '/';
    return url.substr(0, path + 1) + entry + rest;
}

// Whether the listing of `url` may go as LIST with the directory's absolute path, a round trip
// less than a CWD first. Many servers read LIST's argument as ls options and glob patterns, and
// answer a name with a space, a bracket or a leading "-" with an empty listing and a success
// reply; so only a path known to be absolute and plain in every part goes that way. A long one
// goes by CWD as well: a server may answer an over-long command line with several replies
// (pyftpdlib does), which a refused CWD survives and a listing's transfer does not.
bool FtpTransport::listsByPath(const std::string& url) const {
    constexpr std::size_t kLongestPath = 200;
    if (entryPath_.empty() || entryPath_[0] != '/' || !isPlainPath(entryPath_)) return false;
    std::string_view path = urlPath(url);
    if (entryPath_.size() + path.size() > kLongestPath) return false;
    constexpr std::string_view kRoot = "%2F";
    if (path.substr(0, kRoot.size()) == kRoot) path.remove_prefix(kRoot.size());
    return isPlainPath(path);
}

// How the listing of `url` is asked for. STAT needs the directory's absolute path in plain
// characters, as a listing by path does: the server reads its argument as LIST's.
FtpConnection::Way FtpTransport::listingWay(const std::string& url) {
    if (!config_.statListings || !isListingUrl(url) || !listsByPath(url)) return FtpConnection::Way::List;
    switch (stat_) {
    case StatTrust::Trusted:
        return FtpConnection::Way::Stat;
    case StatTrust::Unknown:
        stat_ = StatTrust::Checking;
        return FtpConnection::Way::StatToCompare;
    case StatTrust::Checking:
    case StatTrust::Refused:
        break;
    }
    return FtpConnection::Way::List;
}

// STAT with the directory's path, sent once logged in, and nothing asked for after it: libcurl
// hands its reply lines to the header function (see replyLine).
void FtpTransport::askByStat(FtpConnection& c) {
    c.quote = curl_slist_append(nullptr, ("STAT " + statPath(entryPath_, urlPath(c.url))).c_str());
    curl_easy_setopt(c.handle, CURLOPT_QUOTE, c.quote);
    curl_easy_setopt(c.handle, CURLOPT_NOBODY, 1L);
}

// What a STAT's answer does with its transfer: the listing goes to the sink and the transfer
// ends, or the same listing goes again by LIST (to be compared, or because the answer proved
// nothing). False when the transfer ends as libcurl ended it: a failure on the way to the
// command (a lost or refused connection) is the pool's to judge, as it would be for LIST.
bool FtpTransport::statAnswered(int connection, FtpConnection& c, CURLcode code, const Ended& ended) {
    if (code != CURLE_OK && code != CURLE_QUOTE_ERROR) {
        if (c.way == FtpConnection::Way::StatToCompare) stat_ = StatTrust::Unknown;
        return false;
    }
    bool comparing = c.way == FtpConnection::Way::StatToCompare;
    if (code == CURLE_QUOTE_ERROR) {
        long reply = 0;
        curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &reply);
        // Not understood, not implemented, or not with an argument: no STAT for the run. Any
        // other refusal (no such directory now) is this directory's.
        if (reply == 500 || reply == 501 || reply == 502 || reply == 504) stat_ = StatTrust::Refused;
        else if (comparing) stat_ = StatTrust::Unknown;
        return restartByList(connection, c, FtpConnection::Way::List, ended);
    }
    const std::string& listing = c.statReply.listing();
    // Some servers answer a directory that is not there as an empty one.
    if (!c.statReply.complete() || !listsAnEntry(listing)) {
        if (comparing) stat_ = StatTrust::Unknown;
        return restartByList(connection, c, FtpConnection::Way::List, ended);
    }
    if (comparing) {
        c.comparedStat = listing;
        return restartByList(connection, c, FtpConnection::Way::ListToCompare, ended);
    }
    // Whether LIST shows such names too was not seen.
    if (!comparedDotNames_ && holdsDotName(listing)) return restartByList(connection, c, FtpConnection::Way::List, ended);
    c.code = CURLE_OK;
    if (!c.sink->write(listing.data(), listing.size())) {
        c.code = CURLE_WRITE_ERROR;
        ended(connection, ending(c, c.code));
        return true;
    }
    ended(connection, TransportEnding{});
    return true;
}

// The listing of the transfer on `c` asked for again, by LIST, on the same connection.
bool FtpTransport::restartByList(int connection, FtpConnection& c, FtpConnection::Way way, const Ended& ended) {
    curl_multi_remove_handle(c.multi, c.handle);
    c.way = way;
    c.statReply.clear();
    c.errorText[0] = '\0';
    c.firstReply = 0;
    c.loginAccepted = false;
    configure(c, false);
    c.startedAt = Clock::now();
    c.firstByteAt = {};
    c.newestSocket = CURL_SOCKET_BAD;
    if (curl_multi_add_handle(c.multi, c.handle) != CURLM_OK) {
        if (way == FtpConnection::Way::ListToCompare) stat_ = StatTrust::Unknown;
        TransportEnding failed;
        failed.failure = TransferFailure::Final;
        failed.reason = "the transfer could not be started";
        ended(connection, failed);
        return true;
    }
    if (c.threaded) c.thread->begin();
    return true;
}

// LIST's listing of the directory STAT listed first: the server's STAT is trusted for the rest
// of the run when both hold the same entries, and never used again in the run when they differ.
// A LIST that did not arrive whole decides nothing.
void FtpTransport::listCompared(FtpConnection& c, CURLcode code) {
    long reply = 0;
    curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &reply);
    if (code != CURLE_OK || (reply != 226 && reply != 250)) {
        stat_ = StatTrust::Unknown;
        return;
    }
    stat_ = sameEntries(c.comparedStat, c.comparedList) ? StatTrust::Trusted : StatTrust::Refused;
    comparedDotNames_ = stat_ == StatTrust::Trusted && holdsDotName(c.comparedList);
}

void FtpTransport::configure(FtpConnection& c, bool fresh) {
    CURL* handle = c.handle;
    // A listing whose path is not plain (see listsByPath) is fetched by changing into the
    // directory (one CWD with the whole path) and sending LIST alone. RETR takes its argument
    // literally, and a file goes with its whole path: no change of directory, and no bare name
    // beginning with "~" read as a home directory.
    bool listing = !c.url.empty() && c.url.back() == '/';
    long method = listing && !listsByPath(c.url) ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD;
    // The handle lasts: a STAT of the transfer before must not go again.
    curl_easy_setopt(handle, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(c.quote);
    c.quote = nullptr;
    curl_easy_setopt(handle, CURLOPT_FTP_FILEMETHOD, method);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, socketOpened);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &c);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, replyLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &c);
    // The run's own stop flag: a handle made in an earlier run would see that run's.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<StopFlag*>(&stop_));
    // The bytes already there are asked for no more: the server starts after them (REST).
    // libcurl sends REST only on its way through SIZE, which it skips while told to ignore sizes,
    // so a resumed transfer pays that one round trip more.
    std::uint64_t resumeFrom = c.sink->resumeFrom();
    curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    curl_easy_setopt(handle, CURLOPT_IGNORE_CONTENT_LENGTH, resumeFrom > 0 ? 0L : 1L);
    // MDTM before RETR; the reply is read when the first block arrives (see write).
    c.asksModificationTime = c.sink->wantsModificationTime();
    curl_easy_setopt(handle, CURLOPT_FILETIME, c.asksModificationTime ? 1L : 0L);
    // Without a path and a body libcurl logs in (and learns the entry path) and asks for nothing.
    curl_easy_setopt(handle, CURLOPT_NOBODY, isLoginOnlyUrl(c.url) ? 1L : 0L);
    if (c.way == FtpConnection::Way::Stat || c.way == FtpConnection::Way::StatToCompare) askByStat(c);
    c.connectUrl = applyTlsOptions(handle, absoluteUrl(c.url), config_.caFile, config_.addedCaFile, cas_);
    curl_easy_setopt(handle, CURLOPT_URL, c.connectUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, c.errorText);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
}

std::string FtpTransport::start(int connection, const std::string& url, TransferSink& sink, bool fresh) {
    FtpConnection* c = connections_.connection(connection);
    if (c == nullptr) return "no transfer handle could be made";
    c->transport = this;
    c->sink = &sink;
    c->url = url;
    c->code = CURLE_OK;
    c->errorText[0] = '\0';
    c->firstReply = 0;
    c->loginAccepted = false;
    c->capHold = {};
    c->way = listingWay(url);
    c->statReply.clear();
    c->comparedStat.clear();
    c->comparedList.clear();
    configure(*c, fresh || c->freshNext);
    // Over TLS libcurl shakes hands and waits for final replies inside its perform call, so each
    // connection is driven on a thread of its own, where it blocks alone.
    c->threaded = isTlsUrl(url);
    if (c->threaded && !c->thread) c->thread = std::make_unique<ConnectionThread>(c->multi, c->handle, connections_.waiter());
    c->startedAt = Clock::now();
    c->firstByteAt = {};
    c->newestSocket = CURL_SOCKET_BAD;
    if (curl_multi_add_handle(c->multi, c->handle) != CURLM_OK) {
        c->sink = nullptr;
        return "the transfer could not be started";
    }
    if (c->threaded) c->thread->begin();
    return "";
}

TransportEnding FtpTransport::ending(const FtpConnection& c, CURLcode code) const {
    TransportEnding e;
    e.failure = failureOf(code);
    bool listing = isListingUrl(c.url);
    long reply = 0;
    curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &reply);
    if (code == CURLE_OK) {
        // libcurl takes a 450 to LIST for "no files here" and ends the transfer well with nothing:
        // a listing counts only when the server said it sent it whole.
        if (listing && reply != 226 && reply != 250) {
            e.failure = TransferFailure::Transient;
            e.reason = "the server sent no listing (reply " + std::to_string(reply) + ")";
        }
        return e;
    }
    // A 4xx reply is the server's "not now"; a refused LIST may be a directory changing under it.
    if (code == CURLE_FTP_COULDNT_RETR_FILE && (listing || reply / 100 == 4)) e.failure = TransferFailure::Transient;
    // A file the server does not have, or one below a directory it does not have (a CWD refused
    // with 550 on the way to it).
    if (!listing && (code == CURLE_REMOTE_FILE_NOT_FOUND || (code == CURLE_REMOTE_ACCESS_DENIED && reply == 550)))
        e.failure = TransferFailure::NotThere;
    if (!c.sink->refusal().empty()) {
        e.reason = c.sink->refusal();
    } else if (listing && code == CURLE_FTP_COULDNT_RETR_FILE) {
        // libcurl's own text speaks of RETR.
        e.reason = "the server refused the listing (reply " + std::to_string(reply) + ")";
    } else if (code == CURLE_OPERATION_TIMEDOUT && reply == 421) {
        // libcurl reports the server's "closing control connection" as a time-out.
        e.reason = "the server closed the connection (reply 421)";
    } else {
        e.reason = transferFailureText(code);
        if (c.errorText[0] != '\0') e.reason += std::string(" (") + c.errorText + ")";
    }
    e.lostKeptConnection = lostKeptConnection(c.handle, code);
    e.turnedAway = turnedAway(c, code);
    return e;
}

// A transfer on its connection's thread: its blocks go to the sink from here, and its end is
// taken once the thread is done with it.
bool FtpTransport::driveThreaded(int connection, FtpConnection& c, const Ended& ended) {
    // A block the cap holds stays with the connection's thread, which meanwhile reads nothing
    // more of the server; offered again, it is not paid for twice.
    std::optional<std::size_t> waiting = c.thread->waitingBlock();
    if (waiting && !cap_.pass(c.capHold, *waiting)) return true;
    c.thread->serve([this, &c](char* bytes, std::size_t n) { return deliver(c, bytes, n); });
    std::optional<CURLcode> result = c.thread->finished();
    if (!result) return true;
    if (c.thread->multiFailed()) {
        logStep(step::transferPool, "the connection's transfer could not be driven");
        return false;
    }
    transferDone(connection, c, *result, ended);
    return true;
}

// A transfer libcurl has done with: a STAT's answer may send the listing by LIST after all (the
// transfer goes on), else the transfer ends.
void FtpTransport::transferDone(int connection, FtpConnection& c, CURLcode code, const Ended& ended) {
    switch (c.way) {
    case FtpConnection::Way::Stat:
    case FtpConnection::Way::StatToCompare:
        if (statAnswered(connection, c, code, ended)) return;
        break;
    case FtpConnection::Way::ListToCompare:
        listCompared(c, code);
        break;
    case FtpConnection::Way::List:
        break;
    }
    c.code = code;
    ended(connection, ending(c, c.code));
}

bool FtpTransport::drive(int connection, const Ended& ended) {
    FtpConnection& c = *connections_.connection(connection);
    if (c.threaded) return driveThreaded(connection, c, ended);
    switch (c.reply.look(replyWaits_)) {
    case HeldReply::Look::StillHeld:
        return true;
    case HeldReply::Look::Released: {
        // Hands the block over again at once. Refused there (a full disk), it fails the
        // transfer as a refusal anywhere else would.
        CURLcode resumed = curl_easy_pause(c.handle, CURLPAUSE_CONT);
        if (resumed != CURLE_OK) {
            c.code = resumed;
            ended(connection, ending(c, resumed));
            return true;
        }
        break;
    }
    case HeldReply::Look::NotHeld:
        break;
    }
    // A block the cap holds waits for its time; the socket meanwhile is not read.
    if (c.capHold.held) {
        if (!cap_.due(c.capHold)) return true;
        CURLcode resumed = curl_easy_pause(c.handle, CURLPAUSE_CONT);
        if (resumed != CURLE_OK) {
            c.code = resumed;
            ended(connection, ending(c, resumed));
            return true;
        }
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(c.multi, &running);
    if (mc != CURLM_OK) {
        logStep(step::transferPool, curl_multi_strerror(mc));
        return false;
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(c.multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == c.handle && c.sink != nullptr)
            transferDone(connection, c, message->data.result, ended);
    }
    return true;
}

void FtpTransport::detach(FtpConnection& c) {
    // A transfer still on its connection's thread is cut there first: the handles are the
    // thread's until it lets go.
    if (c.threaded && c.thread->busy()) c.thread->cancel([this, &c] { connections_.shutDownSocketsOf(c); });
    c.threaded = false;
    curl_multi_remove_handle(c.multi, c.handle);
    c.reply.clear();
    c.controlSocket = CURL_SOCKET_BAD;
    curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, nullptr);
    c.sink = nullptr;
}

void FtpTransport::release(int connection, Release why) {
    FtpConnection& c = *connections_.connection(connection);
    if (c.sink == nullptr) return;
    // A comparison cut short decides nothing: the next listing compares again.
    if (stat_ == StatTrust::Checking &&
        (c.way == FtpConnection::Way::StatToCompare || c.way == FtpConnection::Way::ListToCompare) && why != Release::Ended)
        stat_ = StatTrust::Unknown;
    switch (why) {
    case Release::Again:
        detach(c);
        return;
    case Release::CutOff:
        c.freshNext = true;
        detach(c);
        return;
    case Release::Ended:
        break;
    }
    bool failed = c.code != CURLE_OK;
    c.freshNext = failed;
    // Asked while the handle is still in the multi handle, whose connections it can see.
    if (failed) retireConnection(c.handle, c.code);
    curl_socket_t control = CURL_SOCKET_BAD;
    if (!failed) curl_easy_getinfo(c.handle, CURLINFO_ACTIVESOCKET, &control);
    detach(c);
    c.controlSocket = control;
    if (!failed && entryPath_.empty()) {
        char* path = nullptr;
        if (curl_easy_getinfo(c.handle, CURLINFO_FTP_ENTRY_PATH, &path) == CURLE_OK && path != nullptr) entryPath_ = path;
    }
}

// Whether the block of `bytes` that completes the file on `c` is to be held back until the
// server's final reply is there (see held_reply.h).
bool FtpTransport::holdsBackLastBlock(FtpConnection& c, std::size_t bytes) {
    // Most blocks do not complete their file: that is looked at first.
    std::optional<std::uint64_t> whole = c.sink->wholeLength();
    if (!whole || c.sink->received() + bytes != *whole) return false;
    if (c.reply.used() || c.controlSocket == CURL_SOCKET_BAD || c.newestSocket == CURL_SOCKET_BAD ||
        c.newestSocket == c.controlSocket || !replyWaits_.pay() || isTlsUrl(c.url))
        return false;
    // Where the try reached its first byte within a few milliseconds, the round trips are so
    // short that libcurl's wait costs less than holding the block back does.
    Clock::duration toFirstByte = c.firstByteAt - c.startedAt;
    if (toFirstByte < std::chrono::milliseconds(config_.shortestHeldTryMs)) return false;
    countHeldFileEnd();
    c.reply.hold(static_cast<std::intptr_t>(c.newestSocket), toFirstByte + std::chrono::milliseconds(2));
    return true;
}

// libcurl's header function, which for FTP is handed every reply line of the control connection:
// notes what the transfer's connection was and whether the server took it in.
std::size_t FtpTransport::replyLine(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    FtpConnection& c = *static_cast<FtpConnection*>(userdata);
    std::size_t n = size * count;
    if (c.way == FtpConnection::Way::Stat || c.way == FtpConnection::Way::StatToCompare) c.statReply.line(bytes, n);
    int code = replyCode(bytes, n);
    if (code == 0) return n;
    if (c.firstReply == 0) {
        c.firstReply = code;
    } else if (code == 230 || code == 232 || code == 202) {
        c.loginAccepted = true;
    }
    return n;
}

// libcurl's socket option function: notes the newest socket of a transfer, which once data has
// arrived is its data connection's, and every socket for the connections' close.
int FtpTransport::socketOpened(void* userdata, curl_socket_t socket, curlsocktype purpose) {
    FtpConnection& c = *static_cast<FtpConnection*>(userdata);
    c.newestSocket = socket;
    // libcurl closes an accepted socket (active FTP, which is not asked for) without the close
    // socket function, so only the sockets it connects are noted.
    if (purpose == CURLSOCKTYPE_IPCXN) c.transport->connections_.socketOpened(socket, c);
    return CURL_SOCKOPT_OK;
}

// libcurl's write function for every transfer: the block that completes a file may be held back;
// every other block goes to the transfer's sink once the run's cap lets it pass (else it is held
// as well, see drive). A transfer driven on its connection's thread hands the block over to the
// update thread, which passes it on when the cap lets it (see driveThreaded).
std::size_t FtpTransport::write(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    FtpConnection& c = *static_cast<FtpConnection*>(userdata);
    std::size_t n = size * count;
    if (c.threaded) return c.thread->handOver(bytes, n);
    return c.transport->deliver(c, bytes, n);
}

// A block of the transfer on `c` to its sink, on the update thread: what the write function
// returns for it.
std::size_t FtpTransport::deliver(FtpConnection& c, char* bytes, std::size_t n) {
    if (c.firstByteAt == Clock::time_point{}) {
        c.firstByteAt = Clock::now();
        // libcurl has the MDTM reply by now: it came before RETR.
        if (c.asksModificationTime) {
            curl_off_t seconds = -1;
            curl_easy_getinfo(c.handle, CURLINFO_FILETIME_T, &seconds);
            c.sink->modificationTime(seconds >= 0 ? std::optional<std::int64_t>(seconds) : std::nullopt);
        }
    }
    if (!c.threaded) {
        if (holdsBackLastBlock(c, n)) return CURL_WRITEFUNC_PAUSE;
        if (!cap_.pass(c.capHold, n)) return CURL_WRITEFUNC_PAUSE;
    }
    if (c.way == FtpConnection::Way::ListToCompare) c.comparedList.append(bytes, n);
    return c.sink->write(bytes, n) ? n : 0;
}

// Waits until a connection has something to do or `milliseconds` have passed, in the multi
// handle that wake() wakes: on the sockets of every running transfer, or for a file whose last
// block is held back, on its control connection alone (and its data connection's end).
void FtpTransport::await(int milliseconds) {
    // A transfer the cap holds is offered again when its time comes, not a whole wait later.
    if (cap_.capped()) {
        for (int i = 0;; ++i) {
            FtpConnection* c = connections_.existing(i);
            if (c == nullptr) break;
            if (c->sink == nullptr || !c->capHold.held) continue;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(cap_.untilDue(c->capHold)).count();
            milliseconds = static_cast<int>(std::min<long long>(milliseconds, wait));
        }
    }
    CURLM* waiter = connections_.waiter();
    if (waiter == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    std::vector<curl_waitfd> sockets;
    std::vector<FtpConnection*> replyWaits;  // the connection of each control socket, else null
    for (int i = 0;; ++i) {
        FtpConnection* c = connections_.existing(i);
        if (c == nullptr) break;
        // A connection's own thread waits on its sockets and wakes this wait when it has news.
        if (c->sink == nullptr || c->threaded) continue;
        if (c->reply.holding()) {
            sockets.push_back({c->controlSocket, CURL_WAIT_POLLIN, 0});
            replyWaits.push_back(c);
            std::intptr_t data = c->reply.watchedDataSocket();
            if (data >= 0) sockets.push_back({static_cast<curl_socket_t>(data), CURL_WAIT_POLLIN, 0});
            replyWaits.resize(sockets.size(), nullptr);
            continue;
        }
        addTransferSockets(c->multi, sockets);
        replyWaits.resize(sockets.size(), nullptr);
    }
    curl_multi_poll(waiter, sockets.data(), static_cast<unsigned>(sockets.size()), milliseconds, nullptr);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (replyWaits[i] != nullptr && sockets[i].revents != 0) replyWaits[i]->reply.replyArrived();
    }
}
