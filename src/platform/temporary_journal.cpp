// The journal of this program's temporaries (see openTemporaryJournal), the same on every
// platform. It reads, one record a line:
//
//   + data/.upd-a8Kq2Z
//   - data/.upd-a8Kq2Z
//   u data/maps.tgz
//   k data/.upd-b9Lr3Y<TAB>data/big.pak<TAB>1767500000<TAB>t 31457280 1767400000
//
// "+" when a temporary was made (or a file in use set aside, on Windows), "u" when an archive was
// about to be put in place and unpacked, "k" when a temporary was kept after a stop (the file it
// is for, when, and what its bytes must still match), "-" when any of them went or was done with;
// names relative to the journal's directory, with "\" written "\\", a line end "\n" and a tab
// "\t". It is emptied
// whenever nothing is left in it, so it stays a few lines long however many files a run writes.
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace platform {

namespace {

// A kept part as the journal holds it: names relative to the journal's directory.
struct Kept {
    std::string temporary;
    std::string check;
    std::int64_t keptAt = 0;
};

struct Journal {
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::string path;       // absolute, so that it is found from wherever the walk stands
    std::string directory;  // absolute, ending in the separator
    std::set<std::string> live;  // made and not gone
    std::map<std::string, Kept> kept;  // by the file each is for
};

Journal journal;

bool isSeparator(char c) {
    return c == '/' || c == kSeparator;
}

std::string escaped(const std::string& name) {
    std::string text;
    for (char c : name) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else
            text += c;
    }
    return text;
}

std::string unescaped(const std::string& text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            name += text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i];
        } else {
            name += text[i];
        }
    }
    return name;
}

// One name the journal holds as made, to unpack or kept, and not gone.
struct Left {
    char record = '+';  // the kind of record that wrote it: '+', 'u' or 'k'
    std::string file;   // for 'k': the file it is for, when it was kept and its check
    std::int64_t keptAt = 0;
    std::string check;
};

// A "k" record's text after its name: the file, the time and the check, tab-separated. False when
// it is not of that form.
bool readKept(const std::string& text, Left& left) {
    std::size_t first = text.find('\t');
    std::size_t second = first == std::string::npos ? first : text.find('\t', first + 1);
    if (second == std::string::npos) return false;
    left.file = unescaped(text.substr(0, first));
    std::string seconds = text.substr(first + 1, second - first - 1);
    if (seconds.empty() || seconds.size() > 18 || seconds.find_first_not_of("0123456789") != std::string::npos)
        return false;
    left.keptAt = std::stoll(seconds);
    left.check = unescaped(text.substr(second + 1));
    return !left.file.empty();
}

// The names that the journal `path` holds as made (or to unpack, or kept) and not gone; nothing
// when there is no journal. A record cut off by a crash, without its line end, counts for nothing.
std::map<std::string, Left> readLeft(const std::string& path) {
    std::map<std::string, Left> left;
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) return left;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.size() < 3 || line[1] != ' ') continue;
        if (line[0] == 'k') {
            std::string rest = line.substr(2);
            std::size_t tab = rest.find('\t');
            Left kept;
            kept.record = 'k';
            if (tab != std::string::npos && readKept(rest.substr(tab + 1), kept)) left[unescaped(rest.substr(0, tab))] = kept;
            continue;
        }
        std::string name = unescaped(line.substr(2));
        if (line[0] == '+' || line[0] == 'u') left[name] = Left{line[0], "", 0, ""};
        if (line[0] == '-') left.erase(name);
    }
    return left;
}

enum class Leftover { NotOurs, Temporary, SetAside };

// Whether `name` is a path below the journal's directory `directory`, never above or beside it
// nor through a link; its last part goes to `last`.
bool isBelow(const std::string& directory, const std::string& name, std::string& last) {
    if (name.empty() || isSeparator(name.front())) return false;
    // A drive letter on Windows.
    if (kSeparator == '\\' && name.find(':') != std::string::npos) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!isSeparator(name[i])) continue;
        std::string part = name.substr(start, i - start);
        if (part.empty() || part == "." || part == "..") return false;
        // A directory that became a link since would lead elsewhere.
        if (!isDirectory(directory + name.substr(0, i))) return false;
        start = i + 1;
    }
    last = name.substr(start);
    return !last.empty() && last != "." && last != "..";
}

// What a name the journal holds is: a path below its directory ending in a name of the form of
// this program's temporaries or of a file it set aside. Anything else in the file was not written
// by this program and is left alone.
Leftover leftoverKind(const std::string& directory, const std::string& name) {
    std::string last;
    if (!isBelow(directory, name, last)) return Leftover::NotOurs;
    if (isReplacementTemporary(last)) return Leftover::Temporary;
    if (isSetAsideName(last)) return Leftover::SetAside;
    return Leftover::NotOurs;
}

// One record, whole, handed to the system at once so that it outlives the process however that
// ends.
bool writeLine(std::FILE* file, const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
}

bool writeRecord(std::FILE* file, char kind, const std::string& name) {
    return writeLine(file, std::string(1, kind) + " " + escaped(name) + "\n");
}

bool writeKeptRecord(std::FILE* file, const std::string& name, const Kept& kept) {
    return writeLine(file, "k " + escaped(kept.temporary) + "\t" + escaped(name) + "\t" + std::to_string(kept.keptAt) +
                               "\t" + escaped(kept.check) + "\n");
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether a part kept at `keptAt` may still be resumed: not too old, and not from a clock that
// was far ahead.
bool keptRecently(std::int64_t keptAt) {
    std::int64_t now = secondsNow();
    return keptAt <= now + 24 * 3600 && now - keptAt <= KEPT_PART_SECONDS;
}

// `path` relative to the journal's directory, or "" when it lies elsewhere: no leftover of this
// program directory's.
std::string nameBelow(const std::string& path) {
    std::string absolute = absolutePath(path);
    const std::string& directory = journal.directory;
    if (absolute.size() <= directory.size() || !sameName(absolute.substr(0, directory.size()), directory)) return "";
    return absolute.substr(directory.size());
}

void closeLocked() {
    if (journal.file != nullptr) std::fclose(journal.file);
    journal.file = nullptr;
    journal.path.clear();
    journal.directory.clear();
    journal.live.clear();
    journal.kept.clear();
}

}  // namespace

JournalOpening openTemporaryJournal(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    closeLocked();
    JournalOpening opening;
    std::string::size_type last = path.find_last_of(kSeparator == '/' ? "/" : "/\\");
    std::string directory = absolutePath(last == std::string::npos ? "." : path.substr(0, last + 1));
    if (directory.empty()) {
        opening.problem = "cannot name its directory: " + lastErrorText();
        return opening;
    }
    if (!isSeparator(directory.back())) directory += kSeparator;
    std::string absolute = directory + (last == std::string::npos ? path : path.substr(last + 1));

    std::vector<std::string> kept;
    std::map<std::string, Kept> keptParts;
    std::map<std::string, Left> left = readLeft(absolute);
    for (const auto& [name, record] : left) {
        std::string last;
        if (record.record == 'u') {
            if (isBelow(directory, name, last)) opening.unpackPending.push_back(name);
            continue;
        }
        Leftover kind = leftoverKind(directory, name);
        if (kind == Leftover::NotOurs) continue;
        std::string leftover = directory + name;
        // Gone already, or no longer a plain file: nothing of this program's to remove.
        if (!fileSize(leftover).has_value()) continue;
        bool resumable = record.record == 'k' && kind == Leftover::Temporary && isBelow(directory, record.file, last) &&
                         keptRecently(record.keptAt) && keptParts.count(record.file) == 0;
        if (resumable) {
            keptParts[record.file] = Kept{name, record.check, record.keptAt};
            continue;
        }
        if (removeFile(leftover)) {
            if (record.record == 'k')
                opening.removedKept.push_back(record.file);
            else
                (kind == Leftover::Temporary ? opening.removed : opening.removedSetAside).push_back(name);
        } else {
            opening.failed.push_back(name + ": " + lastErrorText());
            kept.push_back(name);
        }
    }
    std::FILE* file = openFile(absolute, "wb");
    if (file == nullptr) {
        opening.problem = lastErrorText();
        return opening;
    }
    bool written = true;
    for (const std::string& name : kept) written = written && writeRecord(file, '+', name);
    for (const std::string& name : opening.unpackPending) written = written && writeRecord(file, 'u', name);
    for (const auto& [name, part] : keptParts) written = written && writeKeptRecord(file, name, part);
    if (!written) {
        opening.problem = lastErrorText();
        std::fclose(file);
        return opening;
    }
    journal.file = file;
    journal.path = absolute;
    journal.directory = directory;
    journal.live.insert(kept.begin(), kept.end());
    journal.live.insert(opening.unpackPending.begin(), opening.unpackPending.end());
    journal.kept = std::move(keptParts);
    return opening;
}

void closeTemporaryJournal() {
    std::lock_guard<std::mutex> hold(journal.mutex);
    closeLocked();
}

std::string journalTemporaryMade(PendingFile& file) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "";
    std::string name = nameBelow(file.temporaryName);
    if (name.empty()) return "";
    if (!writeRecord(journal.file, '+', name))
        return "cannot write the temporary down in " + journal.path + ": " + lastErrorText();
    journal.live.insert(name);
    file.journaled = name;
    return "";
}

void journalSetAside(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return;
    std::string name = nameBelow(path);
    // Never struck out in this process: it goes at the next start.
    if (!name.empty() && writeRecord(journal.file, '+', name)) journal.live.insert(name);
}

namespace {

// Strikes `name` out, with the journal's lock held.
void strikeOutLocked(const std::string& name) {
    if (journal.file == nullptr || journal.live.erase(name) == 0) return;
    if (journal.live.empty()) {
        // Nothing left to remove after a crash: the journal starts afresh with the kept parts
        // alone, and stays short.
        std::FILE* fresh = openFile(journal.path, "wb");
        if (fresh != nullptr) {
            bool written = true;
            for (const auto& [file, part] : journal.kept) written = written && writeKeptRecord(fresh, file, part);
            if (written) {
                std::fclose(journal.file);
                journal.file = fresh;
                return;
            }
            // The old journal still holds every record.
            std::fclose(fresh);
        }
    }
    // A record that cannot be written costs little: the next start finds the temporary gone, or
    // fetches the archive again.
    (void)writeRecord(journal.file, '-', name);
}

}  // namespace

void journalTemporaryGone(PendingFile& file) {
    if (file.journaled.empty()) return;
    std::lock_guard<std::mutex> hold(journal.mutex);
    std::string name = std::move(file.journaled);
    file.journaled.clear();
    strikeOutLocked(name);
}

std::string journalUnpackPending(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "";
    std::string name = nameBelow(path);
    if (name.empty()) return "";
    if (!writeRecord(journal.file, 'u', name))
        return "cannot write it down in " + journal.path + ": " + lastErrorText();
    journal.live.insert(name);
    return "";
}

void journalUnpackDone(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return;
    std::string name = nameBelow(path);
    if (!name.empty()) strikeOutLocked(name);
}

std::string journalTemporaryKept(PendingFile& file, const std::string& check) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "no journal of temporaries is kept";
    std::string target = nameBelow(file.name);
    if (file.journaled.empty() || target.empty()) return "it lies outside the program directory";
    Kept part{file.journaled, check, secondsNow()};
    if (!writeKeptRecord(journal.file, target, part))
        return "cannot write it down in " + journal.path + ": " + lastErrorText();
    auto earlier = journal.kept.find(target);
    if (earlier != journal.kept.end()) {
        // Superseded: its file may go, and its record with it.
        (void)removeFile(journal.directory + earlier->second.temporary);
        (void)writeRecord(journal.file, '-', earlier->second.temporary);
        journal.kept.erase(earlier);
    }
    journal.live.erase(file.journaled);
    journal.kept[target] = part;
    file.journaled.clear();
    return "";
}

std::optional<KeptPart> takeKeptPart(const std::string& name) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return std::nullopt;
    auto found = journal.kept.find(nameBelow(name));
    if (found == journal.kept.end()) return std::nullopt;
    KeptPart part{journal.directory + found->second.temporary, found->second.check, found->second.keptAt};
    journal.kept.erase(found);
    return part;
}

void keepPartAgain(const std::string& name, const KeptPart& kept) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    std::string target = nameBelow(name);
    std::string temporary = nameBelow(kept.temporary);
    if (journal.file == nullptr || target.empty() || temporary.empty()) return;
    // A part kept since supersedes it (journalTemporaryKept removed its file).
    journal.kept.emplace(target, Kept{temporary, kept.check, kept.keptAt});
}

void dropKeptPart(const KeptPart& kept) {
    (void)removeFile(kept.temporary);
    std::lock_guard<std::mutex> hold(journal.mutex);
    std::string name = nameBelow(kept.temporary);
    if (journal.file != nullptr && !name.empty()) (void)writeRecord(journal.file, '-', name);
}

}  // namespace platform
