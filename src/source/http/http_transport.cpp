#include "source/http/http_transport.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "source/curl_words.h"
#include "source/http/proxy_in_use.h"

namespace {

// libcurl hands over up to this many bytes per call: fewer calls, fewer progress notices.
constexpr long kReceiveChunk = 128 * 1024;
// A mirror that has not answered a connection within this long is taken to be out of reach.
constexpr long kConnectTimeoutMs = 20000;
// A CDN redirects once or twice; a longer chain is a loop.
constexpr long kMaxRedirects = 5;
// A connection that ends under a transfer before its answer begins is a server's routine (see
// askedAgainOnNextConnection); one that ends under it this often is a fault the engine handles.
constexpr int kMostAskedAgain = 3;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "https" or "http" from a URL, lower case; "" for any other.
std::string schemeOf(const std::string& url) {
    std::string::size_type end = url.find("://");
    if (end == std::string::npos) return "";
    std::string_view scheme(url.data(), end);
    if (equalsIgnoringCase(scheme, "https")) return "https";
    if (equalsIgnoringCase(scheme, "http")) return "http";
    return "";
}

TransferFailure failureOf(CURLcode code) {
    if (code == CURLE_OK) return TransferFailure::None;
    // Asked to start after the bytes already here, the server sent the file from its start: it
    // changed since (If-Range) or it cannot resume. Only a try from the first byte helps.
    if (code == CURLE_RANGE_ERROR) return TransferFailure::ResumeRefused;
    if (isBrokenLink(code)) return TransferFailure::LinkBroke;
    if (isTlsFailure(code)) return TransferFailure::TlsRefused;
    return TransferFailure::Final;
}

// A status other than the file's, in the engine's terms and the log's words.
TransportEnding statusEnding(long status) {
    TransportEnding e;
    e.failure = TransferFailure::Final;
    std::string code = "HTTP " + std::to_string(status);
    if (status == 416) {
        // The bytes already here are more than the server's file holds now.
        e.failure = TransferFailure::ResumeRefused;
        e.reason = code + ": the server cannot start after the bytes already here";
    } else if (status == 404 || status == 410) {
        e.failure = TransferFailure::NotThere;
        e.reason = code + ": the server has no such file";
    } else if (status == 401 || status == 403) {
        e.reason = code + ": the server refuses to send it";
    } else if (status >= 500) {
        e.reason = code + ": the server failed";
    } else if (status == 304) {
        // Only a conditional request may be answered so; it names no copy when there is none.
        e.reason = code + ": \"not modified\", though no copy held here was named";
    } else if (status >= 300 && status < 400) {
        e.reason = code + ": a redirect that was not followed";
    } else {
        e.reason = code + ": not the file";
    }
    return e;
}

// The next connection to this mirror would fail as well: nothing answered, or it failed a TLS
// check.
bool cannotReach(CURL* handle, CURLcode code) {
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || isTlsFailure(code))
        return true;
    curl_off_t connected = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    return code == CURLE_OPERATION_TIMEDOUT && connected == 0;
}

// `url` made one no cache has seen: a query word that no server reads, with a random value.
std::string uncachedUrl(const std::string& url) {
    static std::mt19937_64 generator{std::random_device{}()};
    char value[17];
    std::snprintf(value, sizeof value, "%016llx", static_cast<unsigned long long>(generator()));
    std::string::size_type hash = url.find('#');
    std::string base = url.substr(0, hash);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "upd-fresh=" + value;
}

// A validator that If-Range may carry: a strong entity tag, else the date.
std::string rangeCondition(const CopyValidator& validator) {
    if (!validator.entityTag.empty() && validator.entityTag.rfind("W/", 0) != 0) return validator.entityTag;
    return validator.lastModified;
}

// Why a resumed try got no rest of the file (libcurl's CURLE_RANGE_ERROR): the file changed since
// (If-Range named another validator than the answer carries), or the server cannot resume (a
// whole file for the same one, or another range than asked for).
std::string resumeRefusal(HttpStream& s) {
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) return "the server sent another part of the file than asked for: it cannot resume";
    if (!s.askedIfRange.empty() && rangeCondition(s.validator) != s.askedIfRange)
        return "the server sent the file from its start: it changed since its first part arrived";
    return "the server sent the file from its start: it cannot resume";
}

// The host and port of a URL, lower case, without user or password, the port the scheme's own
// when the URL names none; "" for a URL without "://" (a Location relative to the URL it answers).
std::string hostAndPort(std::string_view url) {
    std::string_view::size_type start = url.find("://");
    if (start == std::string_view::npos) return "";
    std::string_view scheme = url.substr(0, start);
    start += 3;
    std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    std::string_view::size_type at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string text;
    for (char c : authority) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string::size_type close = text.rfind(']');
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        text += equalsIgnoringCase(scheme, "http") ? ":80" : ":443";
    return text;
}

// Whether one of the variables libcurl reads for `scheme` names a proxy (or says none).
bool proxyVariableSet(const std::string& scheme) {
    std::vector<std::string> names{scheme + "_proxy", "all_proxy", "ALL_PROXY"};
    // libcurl takes HTTP_PROXY in capitals for no scheme but http, which a CGI server may set.
    if (scheme != "http") names.push_back(std::string("HTTPS_PROXY"));
    for (const std::string& name : names) {
        if (std::getenv(name.c_str()) != nullptr) return true;
    }
    return false;
}

}  // namespace

HttpTransport::HttpTransport(HttpConnections& connections, const SourceConfig& config, const StopFlag& stop)
    : connections_(connections), config_(config), stop_(stop), cap_(config.maxBytesPerSecond), bases_(config.baseUrls),
      unreachable_(config.baseUrls.size(), false),
      trust_(config.caFile, config.addedCaFile), streams_(std::max(config.pool.connections, HTTP_STREAMS)) {
    // Over HTTP/1.1 a transfer has a connection to itself; over HTTP/2 they all share one.
    if (connections_.multi() != nullptr)
        curl_multi_setopt(connections_.multi(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(config.pool.connections));
    // The usual variables come first, as libcurl reads them; only without one do the system's
    // settings count.
    std::string scheme = bases_.empty() ? "https" : schemeOf(bases_[0]);
    if (!scheme.empty() && !proxyVariableSet(scheme)) proxy_ = systemProxyFor(scheme);
}

// The first base URL from `mirror` on that has not been found out of reach in this run.
std::size_t HttpTransport::servingMirror(std::size_t mirror) const {
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        std::size_t candidate = (mirror + i) % bases_.size();
        if (!unreachable_[candidate]) return candidate;
    }
    return mirror;
}

// Which base URL serves the stream's URL: the one it is below, unless that one was out of reach.
void HttpTransport::place(HttpStream& s) {
    std::size_t below = bases_.size();
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        const std::string& base = bases_[i];
        if (s.url.compare(0, base.size(), base) != 0) continue;
        if (below == bases_.size() || base.size() > bases_[below].size()) below = i;
    }
    s.mirror = below;
    s.fetchUrl = s.url;
    if (below == bases_.size()) return;
    s.mirror = servingMirror(below);
    s.fetchUrl = bases_[s.mirror] + s.url.substr(bases_[below].size());
}

void HttpTransport::configure(HttpStream& s, bool fresh) {
    CURL* handle = s.handle;
    const bool pastCaches = s.sink->pastCaches();
    // libcurl keeps a copy of the text.
    curl_easy_setopt(handle, CURLOPT_URL, (pastCaches ? uncachedUrl(s.fetchUrl) : s.fetchUrl).c_str());
    // host.ini is outside input: it may name an HTTP or HTTPS server and nothing else, and a
    // redirect may lead only to the scheme the URL began with.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string scheme = schemeOf(s.fetchUrl);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, scheme.empty() ? "https" : scheme.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveChunk);
    // "" offers every encoding this libcurl decodes (gzip, deflate, and br and zstd where built
    // in); null sends no Accept-Encoding, so a file's bytes and ranges are the file's own.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, s.sink->mayArriveCompressed() ? "" : nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stopCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<StopFlag*>(&stop_));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // None set: libcurl's own reading of the variables.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.proxy.empty() ? nullptr : proxy_.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy_.noProxy.empty() ? nullptr : proxy_.noProxy.c_str());
    // libcurl's defaults, set again on every transfer so that nothing can have loosened them.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    trust_.apply(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, s.errorText);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);

    curl_slist_free_all(s.headers);
    s.headers = nullptr;
    // The bytes already here are asked for no more, and only from the same file: a file that
    // changed since comes whole (200), which fails the try as a refused resume.
    std::uint64_t resumeFrom = s.sink->resumeFrom();
    curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    auto known = validators_.find(s.url);
    s.askedIfRange.clear();
    if (resumeFrom > 0 && known != validators_.end() && !rangeCondition(known->second).empty()) {
        s.askedIfRange = rangeCondition(known->second);
        s.headers = curl_slist_append(s.headers, ("If-Range: " + s.askedIfRange).c_str());
    }
    if (const CopyValidator* held = s.sink->heldCopy()) {
        if (!held->entityTag.empty())
            s.headers = curl_slist_append(s.headers, ("If-None-Match: " + held->entityTag).c_str());
        if (!held->lastModified.empty())
            s.headers = curl_slist_append(s.headers, ("If-Modified-Since: " + held->lastModified).c_str());
    }
    if (pastCaches) {
        // A cache that keeps the query out of its key still goes to the server for these.
        s.headers = curl_slist_append(s.headers, "Cache-Control: no-cache");
        s.headers = curl_slist_append(s.headers, "Pragma: no-cache");
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, s.headers);
}

bool HttpTransport::attach(HttpStream& s) {
    s.done = false;
    s.code = CURLE_OK;
    s.status = 0;
    s.statusChecked = false;
    s.statusRefused = false;
    s.errorBodyBytes = 0;
    s.validator = {};
    s.version = 0;
    s.redirectRefused.clear();
    s.errorText[0] = '\0';
    s.attached = curl_multi_add_handle(connections_.multi(), s.handle) == CURLM_OK;
    performed_ = false;
    return s.attached;
}

void HttpTransport::detach(HttpStream& s) {
    if (s.attached) curl_multi_remove_handle(connections_.multi(), s.handle);
    s.attached = false;
    s.done = false;
}

std::string HttpTransport::start(int connection, const std::string& url, TransferSink& sink, bool fresh) {
    if (!proxyRefusal_.empty()) return proxyRefusal_;
    HttpStream* s = connections_.stream(connection);
    if (s == nullptr || connections_.multi() == nullptr) return "no transfer handle could be made";
    s->transport = this;
    s->sink = &sink;
    s->url = url;
    s->capHold = {};
    s->askedAgain = 0;
    place(*s);
    configure(*s, fresh);
    if (!attach(*s)) {
        s->sink = nullptr;
        return "the transfer could not be started";
    }
    return "";
}

// A mirror that cannot be reached is passed over for the rest of the run (said once), and the
// transfer goes again at once from the next one, the engine none the wiser: the manifest decides
// what is right, so a mirror can make a file missing, never wrong.
bool HttpTransport::movedToNextMirror(HttpStream& s) {
    if (s.mirror >= bases_.size() || !cannotReach(s.handle, s.code)) return false;
    // Every mirror is reached through the same proxy: a proxy that fails is no mirror's fault.
    TransportEnding proxyEnding;
    if (proxyFailed(s, proxyEnding)) return false;
    std::size_t from = s.mirror;
    if (!unreachable_[from]) {
        unreachable_[from] = true;
        std::size_t next = servingMirror(from);
        if (next == from) return false;
        std::string why = transferFailureText(s.code);
        logStep(step::httpSource, maskUrl(bases_[from]) + " cannot be reached (" + why + "); going on with " +
                maskUrl(bases_[next]));
    }
    std::size_t next = servingMirror(from);
    if (next == from) return false;
    detach(s);
    s.fetchUrl = bases_[next] + s.fetchUrl.substr(bases_[from].size());
    s.mirror = next;
    configure(s, false);
    return attach(s);
}

// A server ends an HTTP/2 connection after its share of requests (nginx after 1,000, with
// GOAWAY), and libcurl may have put the streams just started on it: they end as "Connection
// died" before a byte of their answer. Asked again at once they go out on the next connection,
// the engine none the wiser; its own retry would wait first, and with no file asked for while it
// waits, 100,000 small files spent more of their time in those waits than in transfers. Only
// when nothing of the answer came (not even its headers), so no byte reached the sink, and only
// over HTTP/2: a proxy's refused tunnel ends the same way, and must not be asked again.
bool HttpTransport::askedAgainOnNextConnection(HttpStream& s) {
    if (s.code != CURLE_SEND_ERROR && s.code != CURLE_RECV_ERROR) return false;
    if (!multiplexed_ || s.statusChecked || s.version != 0 || s.askedAgain >= kMostAskedAgain) return false;
    long connectCode = 0;
    curl_easy_getinfo(s.handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode != 0 && connectCode != 200) return false;
    ++s.askedAgain;
    detach(s);
    configure(s, false);
    return attach(s);
}

// The streams whose block the cap held and whose time has come go on: libcurl hands the block
// over again at once.
void HttpTransport::resumeDueStreams() {
    if (!cap_.capped()) return;
    for (int i = 0;; ++i) {
        HttpStream* s = connections_.existing(i);
        if (s == nullptr) break;
        if (s->sink == nullptr || !s->capHold.held || !cap_.due(s->capHold)) continue;
        CURLcode resumed = curl_easy_pause(s->handle, CURLPAUSE_CONT);
        if (resumed != CURLE_OK && !s->done) {
            s->done = true;
            s->code = resumed;
        }
    }
}

void HttpTransport::collectDone() {
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(connections_.multi(), &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* stream = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &stream);
        auto* s = reinterpret_cast<HttpStream*>(stream);
        if (s == nullptr || s->sink == nullptr) continue;
        s->done = true;
        s->code = message->data.result;
    }
}

// Whether it was the proxy that failed the transfer, and `e` then says how: one that refused the
// credentials (407, to the tunnel's CONNECT or to a plain request) is asked nothing more in the
// run; one that cannot be reached is named, rather than the host behind it.
bool HttpTransport::proxyFailed(HttpStream& s, TransportEnding& e) {
    std::string proxy = proxyInUse(s.fetchUrl, proxy_);
    long connectCode = 0;
    curl_easy_getinfo(s.handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    std::string named = proxy.empty() ? "the proxy" : "the proxy " + maskUrl(proxy);
    if (connectCode == 407 || (status == 407 && !proxy.empty())) {
        e.failure = TransferFailure::Final;
        e.reason = named + " refused the credentials (HTTP 407)";
        proxyRefusal_ = "not asked: " + named + " refused the credentials earlier in this run";
        return true;
    }
    bool unreachable = s.code == CURLE_COULDNT_RESOLVE_PROXY ||
                       (!proxy.empty() && connectCode == 0 && tlsFailureSentence(s.code) == nullptr &&
                        cannotReach(s.handle, s.code));
    if (!unreachable) return false;
    e.failure = TransferFailure::LinkBroke;
    e.reason = named + " cannot be reached (" + curl_easy_strerror(s.code) +
               (s.errorText[0] != '\0' ? std::string(": ") + s.errorText : std::string()) + ")";
    return true;
}

// How the stream's transfer ended; a 304 to a conditional request tells the sink its copy is current.
TransportEnding HttpTransport::ending(HttpStream& s) {
    TransportEnding proxyEnding;
    if (proxyFailed(s, proxyEnding)) return proxyEnding;
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    if (s.code == CURLE_OK) {
        if (status == 200 || status == 206) return {};
        if (status == 304 && s.sink->heldCopy() != nullptr) {
            s.sink->unchanged();
            return {};
        }
        return statusEnding(status);
    }
    if (s.statusRefused) return statusEnding(s.status);
    TransportEnding e;
    e.failure = failureOf(s.code);
    // Once libcurl has followed a redirect, the URL it names is the one it was led to.
    long redirects = 0;
    curl_easy_getinfo(s.handle, CURLINFO_REDIRECT_COUNT, &redirects);
    char* ledTo = nullptr;
    curl_easy_getinfo(s.handle, CURLINFO_EFFECTIVE_URL, &ledTo);
    if (!s.sink->refusal().empty()) {
        e.reason = s.sink->refusal();
    } else if (!s.redirectRefused.empty()) {
        e.failure = TransferFailure::Final;
        e.reason = "a redirect to " + maskUrl(s.redirectRefused) +
                   " was refused: a build without a publisher key follows redirects within " +
                   hostAndPort(s.fetchUrl) + " only";
    } else if (s.code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0 && ledTo != nullptr) {
        e.reason = "a redirect to " + maskUrl(ledTo) + " was refused: from " + schemeOf(s.fetchUrl) +
                   ":// only to " + schemeOf(s.fetchUrl) + "://";
    } else if (s.code == CURLE_RANGE_ERROR) {
        e.reason = resumeRefusal(s);
    } else {
        e.reason = transferFailureText(s.code);
        if (s.errorText[0] != '\0') e.reason += std::string(" (") + s.errorText + ")";
    }
    return e;
}

// One perform serves every stream of the multi handle, so a round of the pool over its slots
// performs once, not once a slot (with 32 streams that was a third of a cold run's CPU time).
// Whatever may have changed since (a wait, a transfer started or ended) calls for a new one.
bool HttpTransport::drive(int connection, const Ended& ended) {
    if (!performed_) {
        resumeDueStreams();
        int running = 0;
        CURLMcode mc = curl_multi_perform(connections_.multi(), &running);
        if (mc != CURLM_OK) {
            logStep(step::transferPool, curl_multi_strerror(mc));
            return false;
        }
        collectDone();
        performed_ = true;
    }
    HttpStream* s = connections_.existing(connection);
    if (s == nullptr || s->sink == nullptr || !s->done) return true;
    s->done = false;
    if (movedToNextMirror(*s) || askedAgainOnNextConnection(*s)) return true;
    performed_ = false;
    ended(connection, ending(*s));
    return true;
}

void HttpTransport::release(int connection, Release) {
    // Whatever the reason, libcurl knows best what the connection is still good for: a stream cut
    // off in the middle is reset alone, an HTTP/1.1 connection in the middle of a body is closed.
    HttpStream* s = connections_.existing(connection);
    if (s == nullptr || s->sink == nullptr) return;
    detach(*s);
    curl_easy_setopt(s->handle, CURLOPT_ERRORBUFFER, nullptr);
    s->sink = nullptr;
}

bool HttpTransport::requestSent(int connection) const {
    HttpStream* s = connections_.existing(connection);
    if (s == nullptr || !s->attached) return true;
    // A stream on a connection already there may be sent within the microsecond the time is
    // counted in: a response's headers say it went out just as well.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(s->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer > 0 || s->version != 0;
}

int HttpTransport::linkOf(int connection) const {
    HttpStream* s = connections_.existing(connection);
    if (s == nullptr) return connection;
    bool shared = s->version != 0 ? s->version == CURL_HTTP_VERSION_2_0 : multiplexed_;
    // Past every slot's own number, one link per mirror.
    return shared ? streams_ + static_cast<int>(s->mirror) : connection;
}

void HttpTransport::await(int milliseconds) {
    performed_ = false;
    if (connections_.multi() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    // A stream the cap holds is offered again when its time comes, not a whole poll later: one
    // fast stream alone would otherwise get one block a poll.
    if (cap_.capped()) {
        for (int i = 0;; ++i) {
            HttpStream* s = connections_.existing(i);
            if (s == nullptr) break;
            if (s->sink == nullptr || !s->capHold.held) continue;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(cap_.untilDue(s->capHold)).count();
            milliseconds = static_cast<int>(std::min<long long>(milliseconds, wait));
        }
    }
    curl_multi_poll(connections_.multi(), nullptr, 0, milliseconds, nullptr);
}

// The entity tag and date of the file come with every response; those of a redirect's are not
// the file's, so each response starts afresh.
void HttpTransport::headersEnded(HttpStream& s) {
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(s.handle, CURLINFO_HTTP_VERSION, &version);
    multiplexed_ = version == CURL_HTTP_VERSION_2_0;
    s.version = version;
    if ((status != 200 && status != 206) || s.validator.empty()) return;
    validators_[s.url] = s.validator;
    s.sink->validatorArrived(s.validator);
}

std::size_t HttpTransport::header(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    HttpStream& s = *static_cast<HttpStream*>(userdata);
    std::size_t n = size * count;
    std::string_view line(bytes, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        s.validator = {};
        return n;
    }
    if (line.empty()) {
        s.transport->headersEnded(s);
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (equalsIgnoringCase(name, "location") && s.transport->config_.redirectsWithinHost) {
        // A Location of the form "//host/path" names a host as much as one with its scheme.
        std::string target(value);
        if (target.rfind("//", 0) == 0) target = schemeOf(s.fetchUrl) + ":" + target;
        std::string to = hostAndPort(target);
        if (!to.empty() && to != hostAndPort(s.fetchUrl)) {
            s.redirectRefused = target;
            return 0;
        }
    }
    if (equalsIgnoringCase(name, "etag")) s.validator.entityTag = std::string(value);
    if (equalsIgnoringCase(name, "last-modified")) s.validator.lastModified = std::string(value);
    return n;
}

// Only the file's own bytes reach the sink: the body of an error page is refused for its status.
// A short "no such file" page is read and dropped instead, since refusing it would cost an
// HTTP/1.1 connection, and a tree may well lack a file it is asked for (the entry point of the
// other kind, a release published in the wrong order).
std::size_t HttpTransport::write(char* bytes, std::size_t size, std::size_t count, void* userdata) {
    HttpStream& s = *static_cast<HttpStream*>(userdata);
    std::size_t n = size * count;
    if (!s.statusChecked) {
        curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &s.status);
        s.statusChecked = true;
        s.statusRefused = s.status != 200 && s.status != 206;
    }
    constexpr std::uint64_t kMissingPageLimit = 16 * 1024;
    if (s.statusRefused && (s.status == 404 || s.status == 410) && s.errorBodyBytes + n <= kMissingPageLimit) {
        s.errorBodyBytes += n;
        return n;
    }
    if (s.statusRefused) return 0;
    if (!s.transport->cap_.pass(s.capHold, n)) return CURL_WRITEFUNC_PAUSE;
    return s.sink->write(bytes, n) ? n : 0;
}
