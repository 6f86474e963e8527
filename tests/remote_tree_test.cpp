// The survey and the synchronisation pass against both kinds of tree, with no network source: the
// tree of listings over a scripted transport, the tree of a manifest held in memory. The same
// remote files and the same local copies go through both; what each tree makes of them differs
// only where the tree decides (what is current, what is listed, which way a file is fetched).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "source/ftp/list_parser.h"
#include "source/transfer_pool.h"
#include "support/fake_transport.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/local_index.h"
#include "trust/manifest.h"
#include "update/files_ahead.h"
#include "update/listing_tree.h"
#include "update/manifest_tree.h"
#include "update/run_log.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"
#include "update/walk.h"

namespace fs = std::filesystem;

namespace {

const std::string kTop = "ftp://h/top/";
// The server's login URL for the listings' connections.
const std::string kServer = "ftp://h";

std::string fileLine(const std::string& name, std::size_t size) {
    return "-rw-r--r--    1 0        0    " + std::to_string(size) + " Dec 18 13:39 " + name + "\r\n";
}

std::string dirLine(const std::string& name) {
    return "drwxr-xr-x    2 0        0            4096 Dec 18 13:39 " + name + "\r\n";
}

// The FTP server's listing format; its connections open or not, as a row says.
class FtpListings : public DirectoryLister {
public:
    explicit FtpListings(bool open) : open_(open) {}
    Listing::Scanner scanner() const override { return scanListing; }
    bool readEntry(std::string_view line, ListEntry& entry) const override { return parseListLine(line, entry); }
    bool connectionOpen(int) const override { return open_; }

private:
    bool open_;
};

// Each file the pass hands on: "path size", and " signed" with the manifest's record.
class RecordingFetcher : public FileFetcher {
public:
    void fetchFile(const std::string& url, const std::string& localName, std::int64_t listedSize,
                   const ManifestFile* signedCopy, const std::string& relativePath, const LocalDir&) override {
        fetched.push_back(relativePath + " " + std::to_string(listedSize) + (signedCopy ? " signed" : ""));
        EXPECT_EQ(url, kTop + relativePath) << "the URL of " << localName;
    }
    std::vector<std::string> fetched;
};

// The remote release: a.txt at the top, b.txt and c.txt in sub/ (c.txt also as a smaller
// compressed copy, in the manifest).
const std::string kA = "alpha";
const std::string kB = "bravo!";
const std::string kC = pattern(300, 7);
const std::string kTopListing = fileLine("a.txt", kA.size()) + dirLine("sub");
const std::string kSubListing = fileLine("b.txt", kB.size()) + fileLine("c.txt", kC.size());

Manifest releaseManifest() {
    Manifest manifest;
    manifest.directories[""] = {"a.txt", "sub/"};
    manifest.directories["sub/"] = {"b.txt", "c.txt"};
    manifest.files["a.txt"] = {kA.size(), hashBytes(kA), {}, {}, {}};
    manifest.files["sub/b.txt"] = {kB.size(), hashBytes(kB), {}, {}, {}};
    manifest.files["sub/c.txt"] = {kC.size(), hashBytes(kC), ManifestVariant{40, hashBytes("zst")}, {}, {}};
    return manifest;
}

// A program directory made current, with its log, a pool over a scripted transport and the
// run's parts that the passes are handed.
struct Scene {
    TempDir prog;
    ScopedCurrentDir here{prog.path()};
    StopFlag stop;
    FakeTransport fake{2, stop};
    TransferPool pool{fake, {2, 60000}, stop};
    RecordingChannel channel;
    RunLog log{channel, stop};
    FilesAhead ahead{pool, stop, log, platform::disk()};
    WalkState state;
    WalkLimits limits;
    Walk walk{log, state, limits, platform::disk()};

    Scene() { openLog(prog / "debug.log"); }
    ~Scene() { closeLog(); }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::string text = readFile(prog / "debug.log");
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
};

// The URLs the transport was asked for, each as often as it was, in order of the URL.
std::vector<std::string> startedUrls(const FakeTransport& fake) {
    std::vector<std::string> urls;
    std::string starts = fake.starts();
    for (std::size_t start = 0, end; start < starts.size(); start = end + 1) {
        end = starts.find(' ', start);
        if (end == std::string::npos) end = starts.size();
        std::string one = starts.substr(start, end - start);
        urls.push_back(one.substr(0, one.rfind('@')));
    }
    std::sort(urls.begin(), urls.end());
    return urls;
}

struct Outcome {
    std::int64_t total = 0;
    std::vector<std::string> fetched;
};

Outcome runPasses(RemoteTree& tree, Scene& scene) {
    const RemoteDir top{kTop, ""};
    Outcome outcome;
    outcome.total = getTotalSize(tree, scene.ahead, scene.walk, top);
    RecordingFetcher fetcher;
    parseFileList(tree, scene.ahead, fetcher, scene.walk, top);
    outcome.fetched = fetcher.fetched;
    // The files planned ahead are asked for once the pool is driven, as the fetcher would.
    scene.pool.drive(0);
    return outcome;
}

enum class TreeKind { Listings, Manifest };

}  // namespace

// a.txt is current, b.txt has its size but other content, c.txt is missing: sizes alone call
// b.txt current, the manifest does not. A tree of listings lists each directory once across both
// passes, with the bar moved for a listing kept as for one fetched; a manifest's tree lists
// nothing and plans c.txt by its compressed copy, the way the pass will fetch it first.
TEST(PassesOverBothTrees, EachTreeJudgesAndFetchesWhatDiffers) {
    struct Case {
        const char* name;
        TreeKind kind;
        bool connectionsOpen;
        std::int64_t total;
        std::vector<std::string> fetched;
        std::vector<std::string> asked;  // what the transport was asked for, sorted
        int comparing;                   // "Comparing files" captions: the files found current
        std::int64_t barBytes;           // PROGRESS_BYTES over both passes
    };
    const std::int64_t listingBytes = static_cast<std::int64_t>(kTopListing.size() + kSubListing.size());
    const Case cases[] = {
        // The listings' connections already open: the listings and the file ahead alone.
        {"listings", TreeKind::Listings, true, 2 * UNCHANGED_FILE_COST + 300, {"sub/c.txt 300"},
         {kTop, kTop + "sub/", kTop + "sub/c.txt"}, 2, 2 * listingBytes + 2 * UNCHANGED_FILE_COST},
        // A connection never opened logs in while the first listing is on its way.
        {"listings, a connection to open", TreeKind::Listings, false, 2 * UNCHANGED_FILE_COST + 300,
         {"sub/c.txt 300"}, {kServer, kTop, kTop + "sub/", kTop + "sub/c.txt"}, 2,
         2 * listingBytes + 2 * UNCHANGED_FILE_COST},
        {"manifest", TreeKind::Manifest, true, UNCHANGED_FILE_COST + 6 + 300,
         {"sub/b.txt 6 signed", "sub/c.txt 300 signed"}, {kTop + "sub/b.txt", kTop + "upd-delta/sub/c.txt.zst"}, 1,
         UNCHANGED_FILE_COST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        writeFile(scene.prog / "a.txt", kA);
        fs::create_directory(scene.prog / "sub");
        writeFile(scene.prog / "sub/b.txt", "BRAVO!");
        scene.fake.script(kTop, {fake_tries::ok({kTopListing})});
        scene.fake.script(kTop + "sub/", {fake_tries::ok({kSubListing})});
        FtpListings lister(c.connectionsOpen);
        const Manifest manifest = releaseManifest();
        LocalIndex index(scene.prog / LOCAL_INDEX_NAME);
        std::unique_ptr<RemoteTree> tree;
        if (c.kind == TreeKind::Listings)
            tree = std::make_unique<ListingTree>(scene.pool, lister, scene.log);
        else
            tree = std::make_unique<ManifestTree>(manifest, &index, kTop, platform::disk());

        Outcome outcome = runPasses(*tree, scene);

        EXPECT_EQ(outcome.total, c.total);
        EXPECT_EQ(outcome.fetched, c.fetched);
        EXPECT_EQ(startedUrls(scene.fake), c.asked) << scene.fake.starts();
        EXPECT_EQ(scene.log.errors(), 0);
        const std::vector<std::string> captions = scene.channel.captions();
        EXPECT_EQ(std::count(captions.begin(), captions.end(), "Comparing files"), c.comparing);
        EXPECT_EQ(scene.channel.sum(PROGRESS_BYTES), c.barBytes);
        // One step for each directory the survey listed.
        EXPECT_EQ(scene.channel.count(PROGRESS_STEP), 2);
        EXPECT_EQ(readFile(scene.prog / "sub/b.txt"), "BRAVO!") << "the passes write no file themselves";
        tree.reset();
    }
}

// A top directory with no entry: a tree of listings takes it for a server that cannot list, an
// error of the run; a manifest that holds nothing says the tree is empty. A survey that found
// no directory makes none.
TEST(PassesOverBothTrees, AnEmptyTopIsAFaultOnlyWhereTheServerListed) {
    struct Case {
        const char* name;
        TreeKind kind;
        int errors;
    };
    const Case cases[] = {
        {"listings", TreeKind::Listings, 1},
        {"manifest", TreeKind::Manifest, 0},
    };
    const std::string line =
        "parseFileList: the top directory's listing holds no entry; an empty listing is not taken for an "
        "up-to-date tree";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        Outcome outcome;
        int errors = -1;
        {
            Scene scene;
            scene.fake.script(kTop, {fake_tries::ok({})});
            FtpListings lister(true);
            const Manifest empty;
            std::unique_ptr<RemoteTree> tree;
            if (c.kind == TreeKind::Listings)
                tree = std::make_unique<ListingTree>(scene.pool, lister, scene.log);
            else
                tree = std::make_unique<ManifestTree>(empty, nullptr, kTop, platform::disk());
            outcome = runPasses(*tree, scene);
            errors = scene.log.errors();
            log = scene.logLines();
            tree.reset();
        }
        EXPECT_EQ(outcome.total, 0);
        EXPECT_TRUE(outcome.fetched.empty());
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(std::count(log.begin(), log.end(), line), c.errors) << "the line that says why";
    }
}
