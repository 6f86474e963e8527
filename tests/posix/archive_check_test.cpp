#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/debug_log.h"
#include "support/test_run.h"
#include "support/temp_dir.h"
#include "platform/platform.h"
#include "update/archive_check.h"
#include "update/extract.h"

namespace fs = std::filesystem;

namespace {

const std::string kUnreadable = "not a readable tar.gz archive";
// Longer than the 100 bytes of a header's name field.
const std::string kLongDir(120, 'd');

// Runs a shell command in `dir`; the test fails when the command does.
void run(const std::string& dir, const std::string& command) {
    std::string line = "cd '" + dir + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void writeGzip(const std::string& path, const std::string& raw) {
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    if (!raw.empty()) {
        ASSERT_EQ(gzwrite(out, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
    }
    ASSERT_EQ(gzclose(out), Z_OK);
}

// One POSIX ustar header with its checksum, for members GNU tar will not write; `sizeField`,
// when given, takes the place of the octal size.
std::string header(const std::string& name, char type, std::uint64_t size, const std::string& sizeField = "") {
    std::string block(512, '\0');
    block.replace(0, name.size(), name);
    block.replace(100, 8, std::string("0000644") + '\0');
    block.replace(108, 16, std::string("0000000\0" "0000000\0", 16));
    char octal[13];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    block.replace(124, 12, sizeField.empty() ? std::string(octal, 12) : sizeField);
    block.replace(136, 12, std::string("00000000000\0", 12));
    block[156] = type;
    block.replace(257, 8, std::string("ustar\0" "00", 8));
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    block.replace(148, 7, std::string(checksum, 7));
    return block;
}

std::string padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string fileMember(const std::string& name, const std::string& content) {
    return header(name, '0', content.size()) + padded(content);
}

std::string paxMember(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    std::string record = std::to_string(length) + body;
    return header("PaxHeaders/x", 'x', record.size()) + padded(record);
}

const std::string kEnd(1024, '\0');

struct Case {
    const char* why;
    // Writes the archive at `archive`, using `src` for the files it packs.
    std::function<void(const std::string& src, const std::string& archive)> build;
    // Readies the destination (current while it runs) before the check.
    std::function<void()> prepare;
    std::string expected;  // "" when tar may unpack it
};

TEST(ArchiveCheck, AcceptsPlainTreesAndRefusesWhatLeadsOutOrIsNotAFile) {
    const Case cases[] = {
        // The ordinary archive of an update: directories and files made by the real tar.
        {"plain files and directories",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir pkg && echo a > pkg/a.txt && echo b > b.txt && tar czf '" + a + "' pkg b.txt");
         },
         {}, ""},
        // A leading "./" stays in the directory.
        {"./a",
         [](const std::string& src, const std::string& a) { run(src, "echo a > a && tar czf '" + a + "' ./a"); },
         {}, ""},
        // A GNU 'L' record carries the name; the truncated header name is not the one used.
        {"GNU long name",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir " + kLongDir + " && echo f > " + kLongDir + "/f && tar czf '" + a +
                          "' --format=gnu " + kLongDir + "/f");
         },
         {}, ""},
        // tar strips a leading "../" but refuses the member; nothing of the archive may be unpacked.
        {"../outside",
         [](const std::string& src, const std::string& a) {
             run(src, "echo o > outside && tar czf '" + a + "' --transform 's,^,../,' outside 2>/dev/null");
         },
         {}, "member \"../outside\": leaves the directory"},
        // tar would strip the "/", but an archive that asks for the root is hostile.
        {"/abs",
         [](const std::string& src, const std::string& a) {
             run(src, "echo x > abs && tar czPf '" + a + "' --transform 's,^,/,' abs");
         },
         {}, "member \"/abs\": is an absolute name"},
        // Climbs out through a first component that exists.
        {"a/../../b",
         [](const std::string& src, const std::string& a) {
             run(src, "echo b > b && tar czf '" + a + "' --transform 's,^,a/../../,' b 2>/dev/null");
         },
         {}, "member \"a/../../b\": leaves the directory"},
        // Stays inside, but tar refuses it after unpacking the members before it.
        {"a/../b",
         [](const std::string& src, const std::string& a) {
             run(src, "echo b > b && tar czf '" + a + "' --transform 's,^,a/../,' b");
         },
         {}, "member \"a/../b\": has a \"..\" component"},
        // The ustar prefix field leads the name: "../" hidden there still leaves.
        {"ustar prefix",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir " + kLongDir + " && echo f > " + kLongDir + "/f && tar czf '" + a +
                          "' --format=ustar --transform 's,^,../,' " + kLongDir + "/f 2>/dev/null");
         },
         {}, "member \"../" + kLongDir + "/f\": leaves the directory"},
        // A link pointing out would let a later archive write there.
        {"symbolic link pointing outside",
         [](const std::string& src, const std::string& a) { run(src, "ln -s /etc out && tar czf '" + a + "' out"); },
         {}, "member \"out\": is a symbolic link to \"/etc\""},
        // tar would make the link and then write "link/file" through it.
        {"link, then a member through it",
         [](const std::string& src, const std::string& a) {
             run(src, "ln -s /tmp link && mkdir real && echo f > real/file && tar czf '" + a +
                          "' --transform 's,^real,link,' link real/file");
         },
         {}, "member \"link\": is a symbolic link to \"/tmp\""},
        // A link left by an earlier archive: tar would follow it, exit status 0.
        {"link already in the destination",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir earlier && echo f > earlier/file && tar czf '" + a + "' earlier/file");
         },
         [] { fs::create_directory_symlink("/tmp", "earlier"); },
         "member \"earlier/file\": \"earlier\" is a symbolic link in the destination"},
        // Every leading component is looked at, not only the first.
        {"link deeper in the destination",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir -p pkg/sub && echo f > pkg/sub/f && tar czf '" + a + "' pkg/sub/f");
         },
         [] {
             fs::create_directory("pkg");
             fs::create_directory_symlink("/tmp", "pkg/sub");
         },
         "member \"pkg/sub/f\": \"pkg/sub\" is a symbolic link in the destination"},
        // The member itself is a link: tar would replace it, which is not the archive's to do.
        {"member is a link in the destination",
         [](const std::string& src, const std::string& a) { run(src, "echo x > x && tar czf '" + a + "' x"); },
         [] { fs::create_symlink("/etc/passwd", "x"); },
         "member \"x\": \"x\" is a symbolic link in the destination"},
        {"hard link",
         [](const std::string& src, const std::string& a) {
             run(src, "echo a > a && ln a b && tar czf '" + a + "' a b");
         },
         {}, "member \"b\": is a hard link to \"a\""},
        // As root, tar makes device nodes even with --no-same-permissions.
        {"device node",
         [](const std::string&, const std::string& a) { run("/dev", "tar czf '" + a + "' null"); },
         {}, "member \"null\": is a character device"},
        {"FIFO",
         [](const std::string& src, const std::string& a) { run(src, "mkfifo fifo && tar czf '" + a + "' fifo"); },
         {}, "member \"fifo\": is a FIFO"},
        {"setuid file",
         [](const std::string& src, const std::string& a) {
             run(src, "echo s > su && tar czf '" + a + "' --mode=u+s su");
         },
         {}, "member \"su\": is setuid"},
        // The 'L' record is what tar uses, so the ".." inside it counts.
        {"GNU long name with .. inside",
         [](const std::string& src, const std::string& a) {
             run(src, "echo f > f && tar czf '" + a + "' --format=gnu --transform 's,^," + kLongDir +
                          "/../../,' f 2>/dev/null");
         },
         {}, "member \"" + kLongDir + "/../../f\": leaves the directory"},
        // A pax path= record overrides the innocent name in the header.
        {"pax path override",
         [](const std::string& src, const std::string& a) {
             run(src, "echo f > f && tar czf '" + a + "' --format=pax --pax-option='path:=../x' f");
         },
         {}, "member \"../x\": leaves the directory"},
        // Measured: a 'g' path= renames every later member.
        {"pax global path",
         [](const std::string& src, const std::string& a) {
             run(src, "echo f > f && tar czf '" + a + "' --format=pax --pax-option='path=g' f");
         },
         {}, "a global header sets \"path\" for every member"},
        // How most people pack a directory: "./" first. tar leaves existing directories alone.
        {"the directory itself, as a directory",
         [](const std::string& src, const std::string& a) { run(src, "echo a > a && tar czf '" + a + "' ."); },
         {}, ""},
        // A file cannot be put where the directory is.
        {"the directory itself, as a file",
         [](const std::string&, const std::string& a) { writeGzip(a, fileMember("./", "x") + kEnd); },
         {}, "member \"./\": is a directory with data"},
        {"the directory itself, as a file without a slash",
         [](const std::string&, const std::string& a) { writeGzip(a, fileMember(".", "x") + kEnd); },
         {}, "member \".\": names the destination directory itself"},
        // tar would write the member over the archive, which must end the run as downloaded.
        {"a member named like the archive",
         [](const std::string& src, const std::string& a) {
             run(src, "echo inner > archive.tgz && tar czf '" + a + "' ./archive.tgz");
         },
         {}, "member \"./archive.tgz\": has the archive's own name"},
        {"a member below a directory named like the archive",
         [](const std::string& src, const std::string& a) {
             run(src, "mkdir archive.tgz && echo x > archive.tgz/x && tar czf '" + a + "' archive.tgz/x");
         },
         {}, "member \"archive.tgz/x\": has the archive's own name"},
        {"sparse file",
         [](const std::string& src, const std::string& a) {
             run(src, "truncate -s 1M sparse && tar czf '" + a + "' --format=gnu --sparse sparse");
         },
         {}, "member \"sparse\": is a sparse file"},
        // Measured: tar reads no data after a directory, so the block after it is a header to tar.
        {"directory with data",
         [](const std::string&, const std::string& a) {
             writeGzip(a, header("d/", '5', 512) + header("../evil", '0', 0) + kEnd);
         },
         {}, "member \"d/\": is a directory with data"},
        // Measured: a file named with a trailing "/" is unpacked as a directory, likewise.
        {"file named like a directory, with data",
         [](const std::string&, const std::string& a) {
             writeGzip(a, header("d/", '0', 512) + header("../evil", '0', 0) + kEnd);
         },
         {}, "member \"d/\": is a directory with data"},
        // pax size= overrides the header's 0, so the block that looks like a header is data.
        {"pax size hides a block",
         [](const std::string&, const std::string& a) {
             writeGzip(a, paxMember("size", "512") + header("a", '0', 0) + header("../evil", '0', 0) + kEnd);
         },
         {}, ""},
        // A base-256 size of 1024 is skipped exactly: the member right after it is seen.
        {"base-256 size",
         [](const std::string&, const std::string& a) {
             std::string size(12, '\0');
             size[0] = static_cast<char>(0x80);
             size[10] = 0x04;  // 0x0400 = 1024
             writeGzip(a, header("big", '0', 0, size) + std::string(1024, 'x') + fileMember("../after", "x") + kEnd);
         },
         {}, "member \"../after\": leaves the directory"},
        // GNU tar stops at a lone zero block; what follows is checked anyway, refusing more.
        {"member after a lone zero block",
         [](const std::string&, const std::string& a) {
             writeGzip(a, fileMember("a", "a") + std::string(512, '\0') + fileMember("../evil", "e") + kEnd);
         },
         {}, "member \"../evil\": leaves the directory"},
        // tar unpacks unknown types as regular files; nothing an update sends has one.
        {"unknown type",
         [](const std::string&, const std::string& a) { writeGzip(a, header("u", 'Z', 0) + kEnd); },
         {}, "member \"u\": has the unknown type 'Z'"},
        // A hostile record length must not decide how much memory is taken.
        {"oversized long name",
         [](const std::string&, const std::string& a) { writeGzip(a, header("././@LongLink", 'L', 2 << 20)); },
         {}, "an extended header of 2097152 bytes is over the 1 MiB limit"},
        {"garbage bytes",
         [](const std::string&, const std::string& a) { writeFile(a, "this is not an archive at all"); },
         {}, kUnreadable},
        // zlib passes a file that is not gzip through as it is; tar -z refuses it.
        {"plain tar without gzip",
         [](const std::string& src, const std::string& a) { run(src, "echo a > a && tar cf '" + a + "' a"); },
         {}, kUnreadable},
        // A download cut short: the gzip stream ends early.
        {"truncated gzip",
         [](const std::string& src, const std::string& a) {
             run(src, "head -c 200000 /dev/urandom > r && tar czf '" + a + "' r && truncate -s 100000 '" + a + "'");
         },
         {}, kUnreadable},
        // A whole gzip stream holding half a member.
        {"truncated tar inside whole gzip",
         [](const std::string&, const std::string& a) { writeGzip(a, header("a", '0', 4096) + std::string(512, 'x')); },
         {}, kUnreadable},
        // Measured: tar unpacks an empty stream with status 0, but it is no archive.
        {"empty gzip", [](const std::string&, const std::string& a) { writeGzip(a, ""); }, {}, kUnreadable},
        {"bad header checksum",
         [](const std::string&, const std::string& a) {
             std::string block = header("a", '0', 0);
             block[0] = 'b';
             writeGzip(a, block + kEnd);
         },
         {}, kUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir scratch, destination;
        fs::create_directory(scratch / "src");
        std::string archive = scratch / "archive.tgz";
        c.build(scratch / "src", archive);
        ScopedCurrentDir inside(destination.path());
        if (c.prepare) c.prepare();
        platform::ReadOnlyFile file(archive);
        ASSERT_TRUE(file.isOpen()) << archive;
        std::string actual = checkArchive(file, "archive.tgz", StopFlag{});
        EXPECT_EQ(actual, c.expected) << "input: " << c.why << "\nexpected: \"" << c.expected << "\"\nactual: \""
                                      << actual << "\"";
    }
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(ArchiveCheck, RefusedArchiveIsNotUnpackedButRemovedAndCounted) {
    TempDir scratch, outside, destination, control, logDir;
    run(scratch.path(), "mkdir earlier && echo a > a.txt && echo e > earlier/evil.txt && tar czf pkg.tgz a.txt earlier/evil.txt");
    std::string archive = readFile(scratch / "pkg.tgz");

    // The archive is hostile for real: tar alone writes through the link, exit status 0.
    fs::create_directory_symlink(outside.path(), control / "earlier");
    writeFile(control / "pkg.tgz", archive);
    run(control.path(), "tar xzmf pkg.tgz --no-same-owner --no-same-permissions");
    ASSERT_TRUE(fs::exists(outside / "evil.txt"));
    fs::remove(outside / "evil.txt");

    fs::create_directory_symlink(outside.path(), destination / "earlier");
    writeFile(destination / "pkg.tgz", archive);
    TestLog engine;
    openLog(logDir / "debug.log");
    int before = engine.log.errors();
    {
        ScopedCurrentDir inside(destination.path());
        extractArchive(engine.log, "pkg.tgz");
    }
    closeLog();

    EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing written through the link";
    // Neither the good member nor the archive: only the link that was there before.
    EXPECT_EQ(listing(destination.path()), std::vector<std::string>{"earlier"});
    EXPECT_EQ(engine.log.errors(), before + 1);
    std::string expectedLine =
        "extractArchive: pkg.tgz: refused: member \"earlier/evil.txt\": \"earlier\" is a symbolic link in the "
        "destination; archive removed\n";
    std::string log = readFile(logDir / "debug.log");
    EXPECT_NE(log.find(expectedLine), std::string::npos) << "expected: " << expectedLine << "actual log: " << log;
}

}  // namespace
