// The bandwidth cap against real servers: several transfers at once over several connections (or
// streams of one), the rate of all of them together measured where the bytes arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tree_source.h"
#include "base/stop_flag.h"
#include "source/source.h"
#include "source/transfer.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Four files of 3 MiB at 3 MiB/s over four connections (or streams): about four seconds.
struct Load {
    std::uint64_t rate = 3 * 1024 * 1024;
    int files = 4;
    std::size_t fileBytes = 3 * 1024 * 1024;
};
const Load kLoad;

// Where every block of every transfer arrived, in order.
struct Arrivals : ReceiveObserver {
    std::vector<std::pair<Clock::time_point, std::size_t>> blocks;
    void received(std::size_t bytes) override { blocks.emplace_back(Clock::now(), bytes); }
};

// A block of one file's arrivals, to see that the transfers ran at the same time.
struct Span {
    Clock::time_point first, last;
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void writeFiles(const TempDir& root, const Load& load = kLoad) {
    for (int i = 0; i < load.files; ++i) {
        std::string content(load.fileBytes, '\0');
        for (std::size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>((b * 131 + i) % 251);
        writeFile(root / ("f" + std::to_string(i) + ".bin"), content);
    }
}

// Fetches every file through one pool with the cap set; the arrivals of all, and each file's span.
void fetchAllCapped(const std::string& url, const std::string& caFile, Arrivals& all, std::vector<Span>& spans,
                    const Load& load = kLoad) {
    std::unique_ptr<SourceFactory> factory = makeSources(url);
    ASSERT_NE(factory, nullptr);
    SourceConfig config;
    config.baseUrls = {url};
    config.caFile = caFile;
    config.pool.connections = load.files;
    config.maxBytesPerSecond = load.rate;
    StopFlag stop;
    std::unique_ptr<Source> source = factory->open(config, stop);
    ASSERT_NE(source, nullptr);
    TransferPool& pool = source->transfers();

    struct OneFile : ReceiveObserver {
        Arrivals* all = nullptr;
        Span span{};
        void received(std::size_t bytes) override {
            Clock::time_point now = Clock::now();
            if (span.first == Clock::time_point{}) span.first = now;
            span.last = now;
            all->received(bytes);
        }
    };
    std::vector<std::unique_ptr<OneFile>> observers;
    std::vector<std::unique_ptr<TransferBuffer>> buffers;
    std::vector<TransferId> ids;
    int ended = 0;
    pool.onEnded([&](TransferId) { ++ended; });
    for (int i = 0; i < load.files; ++i) {
        observers.push_back(std::make_unique<OneFile>());
        observers.back()->all = &all;
        buffers.push_back(std::make_unique<TransferBuffer>(observers.back().get()));
        ids.push_back(pool.queue(url + "f" + std::to_string(i) + ".bin", *buffers.back()));
    }
    // Four seconds at the cap; a run ten times as long has failed.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
    for (int round = 0; round < 100000 && ended < load.files && Clock::now() < deadline; ++round) pool.drive(20);
    for (int i = 0; i < load.files; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        TransferOutcome outcome = pool.wait(ids[i]);
        EXPECT_TRUE(outcome.completed) << outcome.reason;
        EXPECT_EQ(buffers[i]->length, load.fileBytes);
        spans.push_back(observers[i]->span);
    }
}

// Over every stretch of a second or more the bytes that arrived stay within 5 % of the cap, and
// over the whole transfer they come to at least 85 % of it (the transfers keep it busy).
void expectTheCapHeld(const Arrivals& all, const std::vector<Span>& spans, const Load& load = kLoad) {
    const double cap = static_cast<double>(load.rate);
    ASSERT_GE(all.blocks.size(), 2u);
    std::vector<std::uint64_t> before(all.blocks.size() + 1, 0);
    for (std::size_t i = 0; i < all.blocks.size(); ++i) before[i + 1] = before[i] + all.blocks[i].second;
    double worst = 0;
    std::size_t from = 0;
    for (std::size_t j = 1; j < all.blocks.size(); ++j) {
        // The earliest block at least a second before block j starts the stretch that ends with it.
        while (from + 1 < j && secondsBetween(all.blocks[from + 1].first, all.blocks[j].first) >= 1.0) ++from;
        double seconds = secondsBetween(all.blocks[from].first, all.blocks[j].first);
        if (seconds < 1.0) continue;
        // The blocks after `from` up to j arrived within the stretch.
        double rate = static_cast<double>(before[j + 1] - before[from + 1]) / seconds;
        worst = std::max(worst, rate);
    }
    EXPECT_LE(worst, 1.05 * cap) << "the fastest stretch of a second or more went at " << worst << " bytes/s";
    double whole = secondsBetween(all.blocks.front().first, all.blocks.back().first);
    double rate = static_cast<double>(before.back() - all.blocks.front().second) / whole;
    EXPECT_GE(rate, 0.85 * cap) << rate << " bytes/s over " << whole << " s";
    EXPECT_LE(rate, 1.05 * cap) << rate << " bytes/s over " << whole << " s";
    // Several connections at once: every file had begun before the first of them ended.
    Clock::time_point firstEnd = std::min_element(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
                                     return a.last < b.last;
                                 })->last;
    for (std::size_t i = 0; i < spans.size(); ++i)
        EXPECT_LT(spans[i].first, firstEnd) << "file " << i << " began only after another had ended";
}

TEST(RateCapServers, PyftpdlibOverFourConnections) {
    TempDir remote;
    writeFiles(remote);
    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    Arrivals all;
    std::vector<Span> spans;
    fetchAllCapped(server.url(), "", all, spans);
    expectTheCapHeld(all, spans);
    EXPECT_EQ(server.count("RETR"), kLoad.files);
}

// Over TLS each connection is driven on a thread of its own, which hands its blocks over: the cap
// holds a block back there, and the rate is the same.
TEST(RateCapServers, VsftpdOverFourTlsConnections) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    TempDir remote;
    writeFiles(remote);
    const std::string certs = testCertDir();
    FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none",
                     {"--tls", "explicit", "--cert", certs + "/server.pem", "--key", certs + "/server.key"});
    ASSERT_TRUE(server.ok()) << server.errorText();
    Arrivals all;
    std::vector<Span> spans;
    fetchAllCapped(server.url("ftpes"), testCaFile(), all, spans);
    expectTheCapHeld(all, spans);
    EXPECT_EQ(server.count("RETR"), kLoad.files);
}

// One transfer alone at a cap its blocks each take well under a millisecond of: it must still
// reach the cap, not one block a wake of the pool (which held it near 2.5 MB/s whatever the cap).
// The cap is kept low enough for a sanitizer build on a busy machine to reach it.
TEST(RateCapServers, OneFastStreamReachesItsCap) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    Load load;
    load.rate = 6 * 1024 * 1024;
    load.files = 1;
    load.fileBytes = 18 * 1024 * 1024;
    TempDir remote;
    writeFiles(remote, load);
    HttpServer server(HttpServerKind::Nginx, remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    Arrivals all;
    std::vector<Span> spans;
    fetchAllCapped(server.url(), testCaFile(), all, spans, load);
    expectTheCapHeld(all, spans, load);
}

TEST(RateCapServers, NginxOverStreamsAndOverConnections) {
    struct Case {
        HttpServerKind kind;
        const char* why;
    } cases[] = {
        {HttpServerKind::Nginx, "HTTP/2: four streams of one connection"},
        {HttpServerKind::NginxHttp1, "HTTP/1.1: four connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!HttpServer::available(c.kind)) GTEST_SKIP() << "nginx is not installed";
        TempDir remote;
        writeFiles(remote);
        HttpServer server(c.kind, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        Arrivals all;
        std::vector<Span> spans;
        fetchAllCapped(server.url(), testCaFile(), all, spans);
        expectTheCapHeld(all, spans);
        std::vector<HttpRequest> requests = server.requests();
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(kLoad.files));
        std::vector<std::string> connections;
        for (const HttpRequest& r : requests) connections.push_back(r.connection);
        std::sort(connections.begin(), connections.end());
        connections.erase(std::unique(connections.begin(), connections.end()), connections.end());
        EXPECT_EQ(connections.size(), c.kind == HttpServerKind::Nginx ? 1u : static_cast<std::size_t>(kLoad.files));
    }
}

}  // namespace
