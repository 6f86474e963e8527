#include "source/transfer_pool.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "base/debug_log.h"
#include "update/run_control.h"
#include "source/ftp/tls_setup.h"
#include "source/url.h"

CURL* curlHandle = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting transfer looks at the stop flag and the idle clocks. Short waits also keep
// libcurl from sitting in a one-second poll when a reused connection's reply is already there.
constexpr int kPollMilliseconds = 5;

int configuredConnections = UPD_CONNECTIONS;
int idleTimeoutMs = 60000;
std::string caFile;
constexpr const char* kTlsRefusedEarlier = "not asked: the server failed a TLS check earlier in this run";

struct Job {
    std::string url;
    std::string connectUrl;  // what libcurl is given: an ftpes:// URL as ftp://
    TransferTarget target;
    bool running = false;
    bool ended = false;
    int slot = -1;
    bool freshConnection = false;
    bool replacedLostConnection = false;
    std::uint64_t startLength = 0;  // what the target held when this try began
    std::uint64_t lastLength = 0;   // what it held at the last look of the idle clock
    Clock::time_point lastArrival;
    Clock::time_point startedAt;    // when this try was handed to its connection
    Clock::time_point firstByteAt;  // when its first block arrived; unset before
    curl_socket_t newestSocket = CURL_SOCKET_BAD;  // the last socket libcurl opened for it
    char errorText[CURL_ERROR_SIZE] = "";
    TransferOutcome outcome;
};

// A file's last block: not held back, held for the server's final reply, or handed on since.
enum class ReplyWait { None, Holding, Released };

// One easy handle per connection that may be open at once; slot 0 is curlHandle. Each lives in
// a multi handle of its own, so that its connection is its own: a TLS server such as vsftpd
// (require_ssl_reuse) accepts a data connection only when it resumes the TLS session of its
// own control connection, and libcurl resumes the session that the handle's own cache holds.
// Sharing one connection cache, the handles would take over each other's connections and offer
// a session another connection began.
struct Slot {
    CURL* handle = nullptr;
    CURLM* multi = nullptr;
    TransferId job = 0;  // 0: free
    // Set by a failed (or stopped) transfer, read by the next on this slot. libcurl keeps a
    // control connection after most failed commands, but a server that answered one command
    // with several replies (pyftpdlib does so for an over-long line) has left it out of step.
    bool freshNext = false;
    // The control connection's socket as the last transfer here left it, for the next transfer
    // on the same connection.
    curl_socket_t controlSocket = CURL_SOCKET_BAD;
    // The last block of a file held back until the server's final reply is there (see
    // holdsBackLastBlock): since when, for how long at most, the data connection's socket and
    // whether the server has ended it, and whether the reply has come.
    ReplyWait reply = ReplyWait::None;
    Clock::time_point replyWaitSince;
    Clock::duration replyWaitLimit{};
    curl_socket_t dataSocket = CURL_SOCKET_BAD;
    bool dataEnded = false;
    bool replyArrived = false;
};

// The multi handle every wait of the transfers uses, with no transfer of its own, so that it
// wakes only for the sockets it is given; wakeTransfer wakes it from any thread.
std::mutex multiMutex;
CURLM* multiHandle = nullptr;
std::vector<Slot> slots;
// Run state, reset by resetTransferPool and dropAllTransfers; update thread only.
std::map<TransferId, Job> jobs;
std::deque<TransferId> queue;
TransferId nextId = 1;
int allowedConnections = UPD_CONNECTIONS;
bool refusalLogged = false;
bool anyCompleted = false;
// A server that failed a TLS check is not asked again in the run, so its failure is logged once
// and nothing more comes from it.
bool tlsRefused = false;
// The server's directory after login, as libcurl read it from the reply to PWD; empty until a
// transfer has seen it.
std::string entryPath;
// Waits for a final reply that it came to and that ran out of time. Some replies come so soon
// after the data that libcurl has read them already, and a wait for them runs out; once such
// waits are more than an eighth of all, the server is taken to be one for which waiting does not
// pay, and no more are waited for in the run.
int replyWaitsAnswered = 0;
int replyWaitsTimedOut = 0;

// See holdsBackLastBlock.
Clock::duration shortestHeldTry = std::chrono::milliseconds(3);
long heldBlocks = 0;

bool replyWaitsPay() {
    return replyWaitsTimedOut < 3 || replyWaitsTimedOut * 8 <= replyWaitsAnswered;
}

CURLM* poolMulti() {
    std::lock_guard lock(multiMutex);
    if (multiHandle == nullptr) multiHandle = curl_multi_init();
    return multiHandle;
}

std::string durationText(int milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

std::uint64_t receivedSoFar(const Job& job) {
    return *job.target.length;
}

const std::string& refusal(const Job& job) {
    return *job.target.problem;
}

// `url` with its path made absolute from the entry path. On a kept connection libcurl goes back
// to the entry directory (a "CWD /") before every change of directory along a relative path;
// along an absolute one it changes at once, a round trip less for every listing, and a file's
// RETR needs no change of directory at all. A URL whose path is absolute already ("%2F" first)
// is left alone, as is every URL while the entry path is not known.
std::string absoluteUrl(const std::string& url) {
    if (entryPath.empty() || entryPath[0] != '/') return url;
    std::string::size_type scheme = url.find("://");
    std::string::size_type path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return url;
    std::string rest = url.substr(path + 1);
    if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2' && (rest[2] == 'F' || rest[2] == 'f')) return url;
    std::string entry = absolutePathForUrl(entryPath);
    if (entry.back() != '/' && (entry.size() < 3 || entry.compare(entry.size() - 3, 3, "%2F") != 0)) entry += '/';
    return url.substr(0, path + 1) + entry + rest;
}

void rememberEntryPath(CURL* handle) {
    char* path = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_FTP_ENTRY_PATH, &path) == CURLE_OK && path != nullptr) entryPath = path;
}

// A slot's own multi handle keeps one idle connection: its handle's.
CURLM* slotMulti(int index) {
    Slot& slot = slots[index];
    if (slot.multi == nullptr) {
        slot.multi = curl_multi_init();
        if (slot.multi != nullptr) curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    return slot.multi;
}

CURL* slotHandle(int index) {
    // The options every run sets on curlHandle come along.
    if (slots[index].handle == nullptr) slots[index].handle = index == 0 ? curlHandle : curl_easy_duphandle(curlHandle);
    return slots[index].handle;
}

std::size_t poolWrite(char* bytes, std::size_t size, std::size_t count, void* userdata);
int poolSocketOpened(void* userdata, curl_socket_t socket, curlsocktype purpose);

void configure(CURL* handle, Job& job, bool fresh) {
    // Many servers read LIST's argument as ls options and glob patterns, and answer a name with
    // a space, a bracket or a leading "-" with an empty listing and a success reply. So a listing
    // is always fetched by changing into the directory (one CWD with the whole path) and sending
    // LIST alone. RETR takes its argument literally, and a file goes with its whole path: no
    // change of directory, and no bare name beginning with "~" read as a home directory.
    bool listing = !job.url.empty() && job.url.back() == '/';
    long method = listing ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD;
    curl_easy_setopt(handle, CURLOPT_FTP_FILEMETHOD, method);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, poolWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, poolSocketOpened);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &job);
    // The bytes already there are asked for no more: the server starts after them (REST).
    // libcurl sends REST only on its way through SIZE, which it skips while told to ignore sizes,
    // so a resumed transfer pays that one round trip more.
    bool resuming = job.target.resumeFrom > 0;
    curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(job.target.resumeFrom));
    curl_easy_setopt(handle, CURLOPT_IGNORE_CONTENT_LENGTH, resuming ? 0L : 1L);
    job.connectUrl = applyTlsOptions(handle, absoluteUrl(job.url), caFile);
    curl_easy_setopt(handle, CURLOPT_URL, job.connectUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, job.errorText);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
}

int runningCount() {
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.job != 0; }));
}

void startQueued() {
    while (!queue.empty() && runningCount() < allowedConnections) {
        auto freeSlot = std::find_if(slots.begin(), slots.begin() + allowedConnections,
                                     [](const Slot& s) { return s.job == 0; });
        if (freeSlot == slots.begin() + allowedConnections) return;
        int index = static_cast<int>(freeSlot - slots.begin());
        TransferId id = queue.front();
        queue.pop_front();
        Job& job = jobs.at(id);
        if (tlsRefused) {
            job.ended = true;
            job.outcome = {false, CURLE_SSL_CONNECT_ERROR, kTlsRefusedEarlier, true};
            continue;
        }
        CURL* handle = slotHandle(index);
        CURLM* multi = slotMulti(index);
        if (handle == nullptr || multi == nullptr) {
            job.ended = true;
            job.outcome = {false, CURLE_OUT_OF_MEMORY, "no transfer handle could be made"};
            continue;
        }
        job.errorText[0] = '\0';
        configure(handle, job, job.freshConnection || freeSlot->freshNext);
        if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
            job.ended = true;
            job.outcome = {false, CURLE_FAILED_INIT, "the transfer could not be started"};
            continue;
        }
        job.running = true;
        job.slot = index;
        job.startLength = receivedSoFar(job);
        job.lastLength = job.startLength;
        job.lastArrival = Clock::now();
        job.startedAt = job.lastArrival;
        job.firstByteAt = {};
        job.newestSocket = CURL_SOCKET_BAD;
        freeSlot->job = id;
    }
}

// Takes a running job off its connection.
void detach(Job& job) {
    if (!job.running) return;
    CURL* handle = slots[job.slot].handle;
    curl_multi_remove_handle(slots[job.slot].multi, handle);
    slots[job.slot].reply = ReplyWait::None;
    slots[job.slot].replyArrived = false;
    slots[job.slot].controlSocket = CURL_SOCKET_BAD;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    slots[job.slot].job = 0;
    job.running = false;
}

std::string failureText(const Job& job, CURLcode code) {
    if (!refusal(job).empty()) return refusal(job);
    std::string reason = transferFailureText(code);
    if (job.errorText[0] != '\0') reason += std::string(" (") + job.errorText + ")";
    return reason;
}

// A server may close an idle control connection just as libcurl takes it from its pool; the
// transfer then fails on its first command, before any byte, through no fault of the server's
// files, and the same transfer on a new connection is what it should have been.
bool lostWithReusedConnection(const Job& job, CURLcode code, CURL* handle) {
    bool connectionLevel = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    long connects = -1;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    return connectionLevel && connects == 0 && receivedSoFar(job) == job.startLength && refusal(job).empty() &&
           !job.replacedLostConnection;
}

// A new connection turned away before the transfer could begin (vsftpd's and Pure-FTPd's limits
// per address answer 421, which libcurl reports as a time-out; others close or refuse), while
// other connections to the same server work: the server allows no more, which is no fault of
// the file.
bool refusedAnotherConnection(CURLcode code, CURL* handle) {
    bool atLogin = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT ||
                   code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_LOGIN_DENIED || code == CURLE_GOT_NOTHING ||
                   code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return atLogin && connects > 0 && pretransfer == 0 && allowedConnections > 1 &&
           (anyCompleted || runningCount() > 1);
}

// libcurl keeps a control connection after most failed commands, but one that a server answered
// with several replies (pyftpdlib does so for an over-long line) is out of step, and a later
// transfer of its slot would read another command's reply. Shut down, it looks closed by the
// server, and libcurl drops it instead of reusing it.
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

void requeueFirst(TransferId id) {
    queue.push_front(id);
}

void finish(TransferId id, CURLcode code) {
    Job& job = jobs.at(id);
    Slot& slot = slots[job.slot];
    CURL* handle = slot.handle;
    if (code != CURLE_OK && !stopRequested()) {
        if (lostWithReusedConnection(job, code, handle)) {
            logLine("fetchIntoBuffer: connection lost, trying a new one: " + maskUrl(job.url) + ": " +
                    failureText(job, code));
            detach(job);
            job.replacedLostConnection = true;
            job.freshConnection = true;
            requeueFirst(id);
            return;
        }
        if (refusedAnotherConnection(code, handle)) {
            detach(job);
            allowedConnections = std::max(1, std::min(allowedConnections - 1, runningCount()));
            if (!refusalLogged) {
                logLine("transferPool: the server refused another connection (" + failureText(job, code) +
                        "); going on with " + std::to_string(allowedConnections));
                refusalLogged = true;
            }
            job.freshConnection = false;
            requeueFirst(id);
            return;
        }
    }
    slot.freshNext = code != CURLE_OK;
    if (isTlsFailure(code)) tlsRefused = true;
    // Asked while the handle is still in the multi handle, whose connections it can see.
    if (code != CURLE_OK) retireConnection(handle, code);
    curl_socket_t control = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &control);
    detach(job);
    slot.controlSocket = control;
    job.ended = true;
    job.outcome.completed = code == CURLE_OK;
    job.outcome.code = code;
    if (code != CURLE_OK) job.outcome.reason = failureText(job, code);
    anyCompleted = anyCompleted || code == CURLE_OK;
    if (code == CURLE_OK && entryPath.empty()) rememberEntryPath(handle);
}

void endIdleJobs() {
    auto now = Clock::now();
    for (auto& [id, job] : jobs) {
        if (!job.running) continue;
        std::uint64_t length = receivedSoFar(job);
        if (length != job.lastLength) {
            job.lastLength = length;
            job.lastArrival = now;
        } else if (now - job.lastArrival > std::chrono::milliseconds(idleTimeoutMs)) {
            slots[job.slot].freshNext = true;
            detach(job);
            job.ended = true;
            job.outcome = {false, CURLE_OPERATION_TIMEDOUT, "nothing received for " + durationText(idleTimeoutMs)};
        }
    }
}

// Whether the block of `bytes` that completes `job`'s file is to be held back until the
// server's final reply is there. libcurl 7.88 waits for that reply with a blocking read as soon
// as it sees the end of the data, and the one thread serves no other connection meanwhile:
// across a link, a round trip for every file. A paused transfer reads nothing, so libcurl does
// not see the end until the reply has come. The wait lasts at most what the try took to its
// first byte (a few round trips). The control socket is the one the slot's transfer before left
// (libcurl names it only once a transfer is done); had the connection been replaced since, the
// wait watches some other descriptor and either ends at once or runs out of time, which is no
// worse than not waiting (see replyWaitsPay). Never over TLS: vsftpd answers only after the
// client has ended the data connection's TLS session.
bool holdsBackLastBlock(const Job& job, std::size_t bytes) {
    // Most blocks do not complete their file: that is looked at first.
    if (!job.target.wholeLength || receivedSoFar(job) + bytes != *job.target.wholeLength) return false;
    Slot& slot = slots[job.slot];
    if (slot.reply != ReplyWait::None || slot.controlSocket == CURL_SOCKET_BAD ||
        job.newestSocket == CURL_SOCKET_BAD || job.newestSocket == slot.controlSocket || !replyWaitsPay() ||
        isTlsUrl(job.url))
        return false;
    // Where the try reached its first byte within a few milliseconds, the round trips are so
    // short that libcurl's wait costs less than holding the block back does.
    if (job.firstByteAt - job.startedAt < shortestHeldTry) return false;
    ++heldBlocks;
    slot.reply = ReplyWait::Holding;
    slot.replyArrived = false;
    slot.dataSocket = job.newestSocket;
    slot.dataEnded = false;
    slot.replyWaitSince = Clock::now();
    slot.replyWaitLimit = (job.firstByteAt - job.startedAt) + std::chrono::milliseconds(2);
    return true;
}

// libcurl's socket option function: notes the newest socket of a transfer, which once data has
// arrived is its data connection's.
int poolSocketOpened(void* userdata, curl_socket_t socket, curlsocktype) {
    static_cast<Job*>(userdata)->newestSocket = socket;
    return CURL_SOCKOPT_OK;
}

// libcurl's write function for every transfer: the block that completes a file may be held back
// (see holdsBackLastBlock); every other block goes to the transfer's own write function.
std::size_t poolWrite(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    Job& job = *static_cast<Job*>(userdata);
    if (job.firstByteAt == Clock::time_point{}) job.firstByteAt = Clock::now();
    if (holdsBackLastBlock(job, size * count)) return CURL_WRITEFUNC_PAUSE;
    return job.target.write(bytes, size, count, job.target.data);
}

// Whether the held block may go because of what the data connection holds. Once the server has
// ended it, the client ends it too: vsftpd sends the final reply only once the client has,
// which libcurl would do only on its way into the blocking wait. Bytes past the listed size, or
// a broken connection, are for libcurl to find and report at once.
bool dataConnectionSettled(Slot& slot) {
    if (slot.dataEnded) return false;
    switch (platform::peekSocket(static_cast<std::intptr_t>(slot.dataSocket))) {
    case platform::SocketHolds::End:
        slot.dataEnded = true;
        platform::shutDownSocket(static_cast<std::intptr_t>(slot.dataSocket));
        return false;
    case platform::SocketHolds::Nothing:
        return false;
    case platform::SocketHolds::Bytes:
    case platform::SocketHolds::Error:
        break;
    }
    return true;
}

// Lets a held-back block go once the final reply has come, the data connection says it must, or
// the wait has run out. False while it is still held.
bool releaseLastBlock(Slot& slot) {
    if (slot.reply != ReplyWait::Holding) return true;
    bool due = dataConnectionSettled(slot) || slot.replyArrived;
    bool late = Clock::now() - slot.replyWaitSince > slot.replyWaitLimit;
    if (!due && !late) return false;
    if (!due) ++replyWaitsTimedOut;
    if (slot.replyArrived) ++replyWaitsAnswered;
    slot.reply = ReplyWait::Released;
    // Hands the block over again at once. Refused there (a full disk), it fails the transfer as
    // a refusal anywhere else would.
    CURLcode resumed = curl_easy_pause(slot.handle, CURLPAUSE_CONT);
    if (resumed != CURLE_OK) finish(slot.job, resumed);
    return true;
}

// Lets libcurl work on the transfer of slot `index` and collects it if it ended. False when the
// multi handle fails.
bool driveSlot(int index) {
    Slot& slot = slots[index];
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
        logLine(std::string("transferPool: ") + curl_multi_strerror(mc));
        return false;
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(slot.multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == slot.handle && slot.job != 0)
            finish(slot.job, message->data.result);
    }
    return true;
}

// One round: start what may start, let libcurl work, collect what ended. False on a stop or when
// a multi handle fails.
bool driveOnce() {
    if (stopRequested()) return false;
    startQueued();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        int index = static_cast<int>(i);
        if (slots[i].job != 0 && releaseLastBlock(slots[i]) && !driveSlot(index)) return false;
    }
    endIdleJobs();
    startQueued();
    return true;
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

// Waits until a connection has something to do or `milliseconds` have passed, in the multi
// handle that wakeTransfer wakes: on the sockets of every running transfer, or for a file whose
// last block is held back, on its control connection alone.
void awaitActivity(int milliseconds) {
    std::vector<curl_waitfd> sockets;
    std::vector<int> replyWaits;  // slot of each control socket in `sockets`, -1 for the others
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].job == 0) continue;
        if (slots[i].reply == ReplyWait::Holding) {
            sockets.push_back({slots[i].controlSocket, CURL_WAIT_POLLIN, 0});
            replyWaits.push_back(static_cast<int>(i));
            // Its end or more bytes; looked at by releaseLastBlock.
            if (!slots[i].dataEnded) sockets.push_back({slots[i].dataSocket, CURL_WAIT_POLLIN, 0});
            replyWaits.resize(sockets.size(), -1);
            continue;
        }
        addTransferSockets(slots[i].multi, sockets);
        replyWaits.resize(sockets.size(), -1);
    }
    curl_multi_poll(poolMulti(), sockets.data(), static_cast<unsigned>(sockets.size()), milliseconds, nullptr);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (replyWaits[i] >= 0 && sockets[i].revents != 0) slots[replyWaits[i]].replyArrived = true;
    }
}

TransferId queueJob(Job job) {
    if (slots.size() < static_cast<std::size_t>(configuredConnections)) slots.resize(configuredConnections);
    TransferId id = nextId++;
    jobs.emplace(id, std::move(job));
    queue.push_back(id);
    return id;
}

}  // namespace

TransferId queueTransfer(const std::string& url, const TransferTarget& target) {
    Job job;
    job.url = url;
    job.target = target;
    return queueJob(std::move(job));
}

TransferOutcome waitForTransfer(TransferId id) {
    CURLM* multi = poolMulti();  // the one every wait uses
    auto place = std::find(queue.begin(), queue.end(), id);
    if (place != queue.end()) {
        queue.erase(place);
        queue.push_front(id);
    }
    if (multi == nullptr) return {false, CURLE_FAILED_INIT, "the transfers could not be set up"};
    for (;;) {
        auto job = jobs.find(id);
        if (job == jobs.end()) return {false, CURLE_FAILED_INIT, "no such transfer"};
        if (job->second.ended) return job->second.outcome;
        if (!driveOnce()) {
            if (stopRequested()) return {};
            return {false, CURLE_FAILED_INIT, "the transfers could not be driven"};
        }
        if (!job->second.ended) awaitActivity(kPollMilliseconds);
    }
}

bool driveTransfers(int milliseconds) {
    CURLM* multi = poolMulti();
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (stopRequested()) return false;
        if (left <= 0) return true;
        if (multi == nullptr) return true;
        if (!driveOnce()) return !stopRequested();
        // wakeTransfer wakes this poll, so a stop ends the wait at once.
        awaitActivity(static_cast<int>(std::min<long long>(left, kPollMilliseconds)));
    }
}

void dropTransfer(TransferId id) {
    auto job = jobs.find(id);
    if (job == jobs.end()) return;
    if (job->second.running) {
        // Cut off in the middle: the connection is not worth keeping.
        slots[job->second.slot].freshNext = true;
        detach(job->second);
    }
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
    jobs.erase(job);
}

void dropAllTransfers() {
    while (!jobs.empty()) dropTransfer(jobs.begin()->first);
    queue.clear();
}

void resetTransferPool() {
    dropAllTransfers();
    allowedConnections = configuredConnections;
    refusalLogged = false;
    anyCompleted = false;
    tlsRefused = false;
    entryPath.clear();
    replyWaitsAnswered = 0;
    replyWaitsTimedOut = 0;
}

int setConnectionLimit(int connections) {
    int previous = configuredConnections;
    configuredConnections = std::max(1, connections);
    return previous;
}

int connectionLimit() {
    return allowedConnections;
}

void setTransferCaFile(const std::string& pemFile) {
    caFile = pemFile;
}

int setShortestHeldTry(int milliseconds) {
    auto previous = std::chrono::duration_cast<std::chrono::milliseconds>(shortestHeldTry);
    shortestHeldTry = std::chrono::milliseconds(milliseconds);
    return static_cast<int>(previous.count());
}

long heldFileEnds() {
    return heldBlocks;
}

void setTransferIdleTimeout(int milliseconds) {
    idleTimeoutMs = milliseconds;
}

void wakeTransfer() {
    std::lock_guard lock(multiMutex);
    if (multiHandle != nullptr) curl_multi_wakeup(multiHandle);
}

void closeTransfers() {
    std::lock_guard lock(multiMutex);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.multi != nullptr && slot.handle != nullptr) curl_multi_remove_handle(slot.multi, slot.handle);
        if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
        // curlHandle is shutdown's to release.
        if (i > 0 && slot.handle != nullptr) curl_easy_cleanup(slot.handle);
    }
    slots.clear();
    if (multiHandle != nullptr) curl_multi_cleanup(multiHandle);
    multiHandle = nullptr;
}
