// Updates over TLS against the real vsftpd, with a CA and certificates the test makes and that
// only the engine trusts. Both ways of asking for TLS mirror byte for byte over every connection
// of the pool, every data connection resuming its own control connection's session (vsftpd
// refuses any other: each of its sessions is a process with a cache of its own); every way
// TLS can fail ends the run before the login, with one log line that says why and nothing
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "source/transfer.h"
#include "support/test_run.h"
#include "update/file_sink.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";
constexpr const char* kFailed = "fetchIntoBuffer: transfer failed: ";
// vsftpd lets an anonymous login in at USER, so the password is never sent; it is in the URL
// to show that no log line carries it, whatever the scheme.
constexpr const char* kPassword = "not-for-the-log";
constexpr int kPoolConnections = 4;

// The certificates of tests/ftp/make_test_certs.py, made once for the whole test binary.
const std::string& certificateDir() {
    static TempDir dir;
    static bool made = [] {
        std::string command = std::string("/usr/bin/python3 -B '") + UPD_SOURCE_DIR +
                              "/tests/ftp/make_test_certs.py' --out '" + dir.path() + "'";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "make_test_certs.py failed";
    return dir.path();
}

std::string certificate(const std::string& name) {
    return certificateDir() + "/" + name + ".pem";
}

std::string privateKey(const std::string& name) {
    return certificateDir() + "/" + name + ".key";
}

// The engine trusts the test CA while this lives, and the system's CAs again afterwards.
// A run's settings that trust the tests' own CA.
void trustTestCa(RunConfig& config) {
    config.source.caFile = certificate("ca");
};

enum class Offer { None, Explicit, Implicit };

std::vector<std::string> serverArgs(Offer offer, const std::string& cert) {
    if (offer == Offer::None) return {};
    return {"--tls", offer == Offer::Explicit ? "explicit" : "implicit", "--cert", certificate(cert),
            "--key", privateKey(cert)};
}

// The served tree: more than one transfer block, a subdirectory, an empty file and an odd name,
// so that many data connections are made, each of which must resume the session; and more files
// than connections, so that the pool opens every one.
void fillRemote(const TempDir& remote) {
    fs::create_directories(remote / "sub/deeper");
    writeFile(remote / "readme.txt", "hello over TLS\n");
    writeFile(remote / "empty.dat", "");
    writeFile(remote / "name with spaces.txt", "spaced\n");
    writeFile(remote / "sub/large.bin", pattern(3 * 1024 * 1024 + 4321, 11));
    writeFile(remote / "sub/deeper/leaf.txt", "leaf\n");
}

std::string withPassword(const std::string& url) {
    std::string::size_type host = url.find("://") + 3;
    return url.substr(0, host) + "anonymous:" + kPassword + "@" + url.substr(host);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

using Tree = std::vector<std::pair<std::string, std::string>>;

// A tree as its paths and sizes: a failed comparison says what differs without printing megabytes.
std::string describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree) text += "  " + path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

void expectTree(const std::string& root, const Tree& expected) {
    Tree actual = treeContents(root, {"debug.log"});
    EXPECT_TRUE(actual == expected) << "holds:\n" << describe(actual) << "expected:\n" << describe(expected);
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

const std::string kRefused = "TLS: the server's certificate was refused";
const std::string kWrongName =
    kRefused + " (SSL: no alternative certificate subject name matches target host name '127.0.0.1')";
const std::string kSelfSigned = kRefused + " (SSL certificate problem: self-signed certificate)";

struct Case {
    const char* name;
    Offer offer;         // what the server offers: TLS only, the one way or the other, or none
    const char* cert;    // the certificate it shows (make_test_certs.py's names)
    const char* scheme;  // of the base URL
    // Empty: the tree is mirrored. Otherwise the run fails and its failure line says this after
    // the URL.
    std::string reason;
    // A failure of TLS: one line in all, and the server never sees the login.
    bool tlsFailure;
};

const Case kCases[] = {
    // AUTH TLS on the ordinary port, then everything encrypted: the server refuses clear text.
    {"explicit", Offer::Explicit, "server", "ftpes", "", false},
    // TLS from the first byte.
    {"implicit", Offer::Implicit, "server", "ftps", "", false},
    // A server without TLS gets no login, in clear text or otherwise.
    {"no TLS offered", Offer::None, "server", "ftpes", "TLS: the server offers no TLS, and clear text is not allowed",
     true},
    // Implicit TLS meets a plain FTP greeting instead of a handshake (OpenSSL's detail follows).
    {"implicit TLS to a server without it", Offer::None, "server", "ftps", "TLS: the handshake with the server failed (",
     true},
    // A good chain for another name is no proof of who answers.
    {"explicit, other host name", Offer::Explicit, "other-host", "ftpes", kWrongName, true},
    {"implicit, other host name", Offer::Implicit, "other-host", "ftps", kWrongName, true},
    // The right name, signed by nobody the engine trusts.
    {"explicit, self-signed", Offer::Explicit, "self-signed", "ftpes", kSelfSigned, true},
    {"implicit, self-signed", Offer::Implicit, "self-signed", "ftps", kSelfSigned, true},
    // ftp:// stays clear text even on the handle that just spoke TLS, and the server really
    // refuses clear text ("530 Anonymous sessions must use encryption."): so the rows above that
    // mirror were encrypted.
    {"clear text to a TLS-only server", Offer::Explicit, "server", "ftp", "Login denied (Access denied: 530)", false},
};

// A handshake for each of the `connections` control connections and one for each data connection
// of a listing or a file (a RETR that the server refused opens none). Every data connection
// resumed a session, which vsftpd insists on; only control connections began new ones.
void expectEveryDataConnectionResumed(const FtpServer& server, int connections, int refusedRetrievals = 0) {
    std::vector<std::string> handshakes = server.tlsHandshakes();
    int dataConnections = server.count("LIST") + server.count("RETR") - refusedRetrievals;
    ASSERT_EQ(static_cast<int>(handshakes.size()), connections + dataConnections) << joined(handshakes);
    EXPECT_NE(handshakes.front().find("not reused"), std::string::npos);
    auto fresh = std::count_if(handshakes.begin(), handshakes.end(),
                               [](const std::string& h) { return h.find("not reused") != std::string::npos; });
    EXPECT_LE(fresh, connections) << joined(handshakes);
}

void checkMirrored(const Case& c, const FtpServer& server, const TempDir& remote, const TempDir& local,
                   const EngineRun& run) {
    std::vector<std::string> commands = server.commands();
    SCOPED_TRACE("server saw:\n" + joined(commands));
    expectTree(local.path(), treeContents(remote.path()));
    EXPECT_EQ(run.channel.captions().back(), kAllUpdated);
    EXPECT_EQ(run.errors(), 0);

    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), c.offer == Offer::Explicit ? "AUTH TLS" : "USER anonymous");
    // Every connection of the pool protects itself and its data.
    int logins = server.count("USER");
    EXPECT_EQ(logins, kPoolConnections);
    EXPECT_EQ(server.count("PBSZ 0"), logins);
    EXPECT_EQ(server.count("PROT P"), logins);
    expectEveryDataConnectionResumed(server, logins);
}

void checkFailedClosed(const Case& c, const FtpServer& server, const TempDir& local,
                       const Tree& localBefore, const EngineRun& run) {
    std::vector<std::string> log = run.log();
    std::vector<std::string> commands = server.commands();
    SCOPED_TRACE("debug.log:\n" + joined(log) + "server saw:\n" + joined(commands));
    expectTree(local.path(), localBefore);
    EXPECT_EQ(run.channel.captions().back(), kIncomplete);
    EXPECT_EQ(run.errors(), 1);

    std::vector<std::string> failures;
    for (const std::string& line : log)
        if (line.rfind(kFailed, 0) == 0) failures.push_back(line);
    std::string expected = kFailed + withPassword(server.url(c.scheme));
    expected.replace(expected.find(kPassword), std::string(kPassword).size(), "***");
    expected += ": " + c.reason;
    ASSERT_FALSE(failures.empty());
    for (const std::string& line : failures) EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    if (c.tlsFailure) {
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(server.count("USER"), 0);
        EXPECT_EQ(server.count("PASS"), 0);
    }
    EXPECT_EQ(server.count("LIST") + server.count("RETR"), 0);
}

TEST(Tls, BothWaysMirrorAndEveryFailureFailsClosed) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        TempDir remote, local;
        fillRemote(remote);
        writeFile(local / "readme.txt", "the old readme, which stays unless TLS holds\n");
        auto localBefore = treeContents(local.path());
        FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none", serverArgs(c.offer, c.cert));
        ASSERT_TRUE(server.ok()) << server.errorText();
        {
            EngineRun run(local.path(), withPassword(server.url(c.scheme)));
            trustTestCa(run.config);
            run.config.source.pool.connections = kPoolConnections;
            run.runOnce();
            if (std::getenv("UPD_TLS_LOG") != nullptr) {
                std::printf("row \"%s\"\ndebug.log:\n%sserver:\n%s", c.name, joined(run.log()).c_str(),
                            joined(server.commands()).c_str());
            }
            EXPECT_FALSE(contains(run.log(), kPassword)) << "the password reached debug.log";
            if (c.reason.empty()) {
                checkMirrored(c, server, remote, local, run);
            } else {
                checkFailedClosed(c, server, local, localBefore, run);
            }
        }
    }
}

// bin/ca.pem adds CAs to those trusted otherwise, never replaces them: the server's CA counts
// whether it is the one trusted anyway or the one added.
TEST(Tls, AddedCasAreTrustedBesidesTheOthers) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    struct AddedCase {
        const char* why;
        const char* trusted;  // the CAs trusted otherwise (make_test_certs.py's names)
        const char* added;
        bool mirrors;
    } cases[] = {
        {"the server's CA added to others", "self-signed", "ca", true},
        {"the server's CA trusted, another one added", "ca", "self-signed", true},
        {"neither is the server's CA", "self-signed", "other-host", false},
    };
    const Case tls{"explicit", Offer::Explicit, "server", "ftpes", kRefused + " (SSL certificate problem: ", true};
    for (const AddedCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir remote, local;
        fillRemote(remote);
        auto localBefore = treeContents(local.path());
        FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none", serverArgs(tls.offer, tls.cert));
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(local.path(), withPassword(server.url(tls.scheme)));
        run.config.source.caFile = certificate(c.trusted);
        run.config.source.addedCaFile = certificate(c.added);
        run.config.source.pool.connections = kPoolConnections;
        run.runOnce();
        if (c.mirrors) {
            checkMirrored(tls, server, remote, local, run);
        } else {
            checkFailedClosed(tls, server, local, localBefore, run);
        }
    }
}

// A failed file makes the next transfer use a new connection (a new control connection, a new
// login): its data connections must resume its session too.
TEST(Tls, ANewConnectionAfterAFailedFileResumesItsSessionToo) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    TempDir remote, local;
    fillRemote(remote);
    // Listed, but vsftpd refuses to send a file that is not world-readable.
    writeFile(remote / "locked.txt", "not for anonymous eyes\n");
    fs::permissions(remote / "locked.txt", fs::perms(0600));
    FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none", serverArgs(Offer::Explicit, "server"));
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(local.path(), server.url("ftpes"));
    trustTestCa(run.config);
    // One connection, so that the file after the failed one is what makes a new connection.
    run.config.source.pool.connections = 1;
    run.runOnce();

    // The run that missed a file switched none in: the walk's directories alone are there.
    Tree expected;
    for (const auto& entry : treeContents(remote.path()))
        if (entry.first.back() == '/') expected.push_back(entry);
    expectTree(local.path(), expected);
    EXPECT_EQ(run.errors(), 1);
    EXPECT_TRUE(contains(run.log(), "transfer failed: " + server.url("ftpes") + "locked.txt: ")) << joined(run.log());
    ASSERT_EQ(server.count("AUTH TLS"), 2) << "no new connection after the failed file:\n" << joined(server.commands());
    expectEveryDataConnectionResumed(server, 2, 1);
}

// Once a server has failed a TLS check, the rest of the run asks it nothing: no new connection,
// listings fail without a line of their own, files with a reason that says why. The next run
// tries again.
TEST(Tls, AfterATlsFailureTheRunAsksThatServerNothingMore) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    TempDir remote, local;
    fillRemote(remote);
    FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none", serverArgs(Offer::Explicit, "self-signed"));
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(local.path(), server.url("ftpes"));
    trustTestCa(run.config);
    std::optional<TestRun> engine;
    engine.emplace(run.config);
    TransferPool& transfers = engine->run.transfers();

    TransferBuffer top;
    EXPECT_FALSE(fetchIntoBuffer(transfers, server.url("ftpes"), top, engine->stop));
    ASSERT_EQ(server.count("AUTH TLS"), 1);
    std::vector<std::string> logAfterFailure = run.log();

    TransferBuffer sub;
    EXPECT_FALSE(fetchIntoBuffer(transfers, server.url("ftpes") + "sub/", sub, engine->stop));
    FileSinkTerms terms;
    terms.path = "readme.txt";
    terms.wayBytes = 15;
    SinkOpening opening = openFileSink(terms);
    ASSERT_EQ(opening.cannotWrite, "");
    FileSink& receiver = *opening.sink;
    FileFetch fetch = fetchIntoFile(transfers, server.url("ftpes") + "readme.txt", receiver, engine->stop);
    EXPECT_FALSE(fetch.completed);
    EXPECT_FALSE(fetch.linkBroke) << "a refusal is no broken link: nothing to try again";
    EXPECT_EQ(fetch.reason, "not asked: the server failed a TLS check earlier in this run");
    EXPECT_EQ(receiver.received(), 0u);
    opening.sink.reset();
    EXPECT_EQ(server.count("AUTH TLS"), 1) << "the server was asked again";
    EXPECT_EQ(run.log(), logAfterFailure) << "a refused server's listings were logged again";

    engine.emplace(run.config);
    TransferBuffer again;
    EXPECT_FALSE(fetchIntoBuffer(engine->run.transfers(), server.url("ftpes"), again, engine->stop));
    EXPECT_EQ(server.count("AUTH TLS"), 2) << "a new run must try the server again";
}

}  // namespace

namespace {

// Removes the CA file the run trusts as the walk is about to list its second directory, and
// passes every notice on.
class CaFileRemover : public UpdateChannel {
public:
    CaFileRemover(UpdateChannel& next, std::string caFile) : next_(next), caFile_(std::move(caFile)) {}
    void notice(int code, std::int64_t value) override {
        if (code == PROGRESS_STEP && ++steps_ == 2) fs::remove(caFile_);
        next_.notice(code, value);
    }
    void caption(const std::string& text) override { next_.caption(text); }

private:
    UpdateChannel& next_;
    std::string caFile_;
    int steps_ = 0;
};

}  // namespace

// The trusted CAs are read once for the run and every later handshake checks against what was
// read: with the file gone after the first listing, every data connection that follows (a new
// handshake each) still trusts the server.
TEST(Tls, TheTrustedCasAreReadOnceForTheWholeRun) {
    if (!FtpServer::available(FtpServerKind::Vsftpd)) GTEST_SKIP() << "vsftpd cannot run here (needs root)";
    TempDir remote, local, trust;
    fillRemote(remote);
    const std::string caFile = trust / "ca.pem";
    fs::copy_file(certificate("ca"), caFile);
    FtpServer server(FtpServerKind::Vsftpd, remote.path(), "none", serverArgs(Offer::Explicit, "server"));
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(local.path(), server.url("ftpes"));
    run.config.source.caFile = caFile;
    run.config.source.pool.connections = 1;
    CaFileRemover remover(run.channel, caFile);
    run.useChannel(remover);
    run.runOnce();

    EXPECT_FALSE(fs::exists(caFile)) << "the file was never removed";
    EXPECT_EQ(run.errors(), 0) << joined(run.log());
    expectTree(local.path(), treeContents(remote.path()));
    expectEveryDataConnectionResumed(server, 1);
}
