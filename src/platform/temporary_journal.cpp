// The journal of this program's temporaries (see openTemporaryJournal), the same on every
// platform. It reads, one record a line:
//
//   + data/.upd-a8Kq2Z
//   - data/.upd-a8Kq2Z
//   u data/maps.tgz
//   k data/.upd-b9Lr3Y<TAB>data/big.pak<TAB>1767500000<TAB>t 31457280 1767400000
//   s data/.upd-c0Ms4X<TAB>data/levels.pak<TAB>h 93becc6e...
//   d lang/fr/file24.dat
//   w in
//   w end
//
// "+" when a temporary is about to be made (on POSIX a batch of names for one directory ahead of
// their files; a name whose file never came is passed over) or a file in use was set aside (on
// Windows), "u" when an archive was about to be put in place and unpacked, "k" when a temporary
// was kept after a stop (the file it is for, when, and what its bytes must still match), "-" when
// any of them went or was done with; "s" when a whole temporary was staged for a release's switch
// (the file it replaces and what its bytes are), "d" a removal staged for it, "w in" when the
// staged set is whole and the switch begins, "w end" when it is over (every "s" and "d" before it
// is then done with); names relative to the journal's directory, with "\" written "\\", a line
// end "\n" and a tab "\t". "+", "u", "k", "w in" and "w end" reach the system before what they
// announce; "s", "d" and "-" wait for the next of those, or go 128 at a time. It is emptied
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
    std::string current;    // the current directory, absolute, ending in the separator
    // Records written into `file` that no crash needs at once (staged files, strike-outs), handed
    // to the system with the next record that does, or a batch at a time.
    std::string later;
    std::size_t laterCount = 0;
    // Names written down ahead for temporaries not made yet, by the directory relative to
    // `directory` they are for, and how many the next batch for that directory writes down.
    std::map<std::string, std::vector<std::string>> ahead;
    std::map<std::string, std::size_t> nextBatch;
    std::set<std::string> live;  // made and not gone
    std::map<std::string, Kept> kept;  // by the file each is for
    std::set<std::string> staged;  // temporaries staged for the switch, by name
    bool inside = false;           // "w in" written, "w end" not yet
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
    char record = '+';  // the kind of record that wrote it: '+', 'u', 'k' or 's'
    std::string file;   // for 'k' and 's': the file it is for; for 'k' when it was kept; its check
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

// What the journal `path` holds and has not struck out; nothing when there is no journal.
struct JournalText {
    std::map<std::string, Left> left;  // made, to unpack, kept or staged, and not gone
    std::set<std::string> removals;    // staged for the switch
    bool inside = false;               // the switch began and did not end
};

// An "s" record's text after its name: the file and its check. False when it is not of that form.
bool readStaged(const std::string& text, Left& left) {
    std::size_t tab = text.find('\t');
    if (tab == std::string::npos || tab == 0) return false;
    left.file = unescaped(text.substr(0, tab));
    left.check = unescaped(text.substr(tab + 1));
    return !left.check.empty();
}

// One line of the journal into `text`. A record cut off by a crash, without its line end, never
// reaches here.
void readRecord(const std::string& line, JournalText& text) {
    if (line.size() < 3 || line[1] != ' ') return;
    std::string rest = line.substr(2);
    std::size_t tab = rest.find('\t');
    if (line[0] == 'k' || line[0] == 's') {
        Left record;
        record.record = line[0];
        bool read = tab != std::string::npos &&
                    (line[0] == 'k' ? readKept(rest.substr(tab + 1), record) : readStaged(rest.substr(tab + 1), record));
        if (read) text.left[unescaped(rest.substr(0, tab))] = record;
        return;
    }
    if (line[0] == 'w') {
        if (rest == "in") text.inside = true;
        if (rest != "end") return;
        // Every staged file is in place or gone: its records are done with.
        text.inside = false;
        text.removals.clear();
        for (auto it = text.left.begin(); it != text.left.end();) it = it->second.record == 's' ? text.left.erase(it) : ++it;
        return;
    }
    std::string name = unescaped(rest);
    if (line[0] == '+' || line[0] == 'u') text.left[name] = Left{line[0], "", 0, ""};
    if (line[0] == 'd') text.removals.insert(name);
    if (line[0] == '-') text.left.erase(name);
}

JournalText readJournal(const std::string& path) {
    JournalText journalText;
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) return journalText;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        readRecord(text.substr(start, end - start), journalText);
    return journalText;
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

bool writeStagedRecord(std::FILE* file, const std::string& temporary, const std::string& name, const std::string& check) {
    return writeLine(file, "s " + escaped(temporary) + "\t" + escaped(name) + "\t" + escaped(check) + "\n");
}

std::string keptLine(const std::string& name, const Kept& kept) {
    return "k " + escaped(kept.temporary) + "\t" + escaped(name) + "\t" + std::to_string(kept.keptAt) + "\t" +
           escaped(kept.check) + "\n";
}

bool writeKeptRecord(std::FILE* file, const std::string& name, const Kept& kept) {
    return writeLine(file, keptLine(name, kept));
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
// program directory's. Resolved through the file system, so a path through a link is found too.
std::string resolvedBelow(const std::string& path) {
    // The directory resolved, which exists where a temporary does not yet.
    std::string::size_type last = path.find_last_of(kSeparator == '/' ? "/" : "/\\");
    std::string absolute = last == std::string::npos ? absolutePath(path) : absolutePath(path.substr(0, last + 1));
    if (last != std::string::npos && !absolute.empty()) {
        if (!isSeparator(absolute.back())) absolute += kSeparator;
        absolute += path.substr(last + 1);
    }
    const std::string& directory = journal.directory;
    if (absolute.size() <= directory.size() || !sameName(absolute.substr(0, directory.size()), directory)) return "";
    return absolute.substr(directory.size());
}

// `path` relative to the journal's directory, or "" when it lies elsewhere. Taken by its text
// from the current directory (which stays where the start put it), with no call to the file
// system: a temporary's name is asked for before the file exists, thousands of times a run. A link on the way is refused where the name is opened (O_NOFOLLOW on its last
// part) and where a start reads the journal (isBelow). Windows names are made absolute by their
// text already.
std::string nameBelow(const std::string& path) {
    if (kSeparator == '\\' || path.empty()) return resolvedBelow(path);
    std::string absolute = path.front() == '/' ? path : journal.current + path;
    const std::string& directory = journal.directory;
    // An absolute name that reaches the directory another way (a link above it) goes the slow way.
    if (absolute.compare(0, directory.size(), directory) != 0) return resolvedBelow(path);
    std::string name;
    std::size_t start = directory.size();
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        std::string part = absolute.substr(start, end - start);
        // Where ".." leads depends on the links on the way.
        if (part == "..") return resolvedBelow(path);
        if (!part.empty() && part != ".") name += (name.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return name;
}

// Writes `line` into the journal at once, with every record waiting before it, so that it
// outlives the process however that ends.
bool writeNow(const std::string& line) {
    journal.later += line;
    bool written = writeLine(journal.file, journal.later);
    journal.later.clear();
    journal.laterCount = 0;
    return written;
}

// Writes `line` into the journal with the next record that must be there at once, or with a
// batch of its kind: what it says (a file staged, a temporary gone) a crash may lose, for a start
// that misses it finds the temporary still written down as made, and removes it.
void writeLater(const std::string& line) {
    journal.later += line;
    if (++journal.laterCount >= 128) (void)writeNow("");
}

std::string recordLine(char kind, const std::string& name) {
    return std::string(1, kind) + " " + escaped(name) + "\n";
}

void closeLocked() {
    if (journal.file != nullptr) {
        (void)writeNow("");
        std::fclose(journal.file);
    }
    journal.file = nullptr;
    journal.path.clear();
    journal.directory.clear();
    journal.current.clear();
    journal.later.clear();
    journal.laterCount = 0;
    journal.ahead.clear();
    journal.nextBatch.clear();
    journal.live.clear();
    journal.kept.clear();
    journal.staged.clear();
    journal.inside = false;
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
    JournalText text = readJournal(absolute);
    SwitchLeft& switchLeft = opening.switchLeft;
    if (text.inside) {
        switchLeft.state = SwitchState::Inside;
        std::string last;
        for (const std::string& name : text.removals)
            if (isBelow(directory, name, last)) switchLeft.removals.push_back(name);
    }
    for (const auto& [name, record] : text.left) {
        std::string last;
        if (record.record == 'u') {
            if (isBelow(directory, name, last)) opening.unpackPending.push_back(name);
            continue;
        }
        Leftover kind = leftoverKind(directory, name);
        if (kind == Leftover::NotOurs) continue;
        if (record.record == 's' && text.inside) {
            // Renamed in already, or still to be: the caller rolls the switch forward or back.
            if (kind == Leftover::Temporary && isBelow(directory, record.file, last))
                switchLeft.staged.push_back(StagedFile{name, record.file, record.check});
            continue;
        }
        if (record.record == 's') switchLeft.state = SwitchState::Before;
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
            else if (record.record == 's')
                switchLeft.rolledBack.push_back(record.file);
            else
                (kind == Leftover::Temporary ? opening.removed : opening.removedSetAside).push_back(name);
        } else {
            opening.failed.push_back(name + ": " + lastErrorText());
            kept.push_back(name);
        }
    }
    // Written beside it and renamed over it, so that a crash now leaves either journal whole.
    std::string fresh = absolute + ".new";
    std::FILE* file = openFile(fresh, "wb");
    if (file == nullptr) {
        opening.problem = lastErrorText();
        return opening;
    }
    bool written = true;
    for (const std::string& name : kept) written = written && writeRecord(file, '+', name);
    for (const std::string& name : opening.unpackPending) written = written && writeRecord(file, 'u', name);
    for (const auto& [name, part] : keptParts) written = written && writeKeptRecord(file, name, part);
    for (const StagedFile& staged : switchLeft.staged)
        written = written && writeStagedRecord(file, staged.temporary, staged.name, staged.check);
    for (const std::string& name : switchLeft.removals) written = written && writeRecord(file, 'd', name);
    if (switchLeft.state == SwitchState::Inside) written = written && writeLine(file, "w in\n");
    written = std::fclose(file) == 0 && written;
    if (written && !renameOver(fresh, absolute)) written = false;
    file = written ? openFile(absolute, "ab") : nullptr;
    if (file == nullptr) {
        opening.problem = lastErrorText();
        (void)removeFile(fresh);
        return opening;
    }
    journal.file = file;
    journal.path = absolute;
    journal.directory = directory;
    journal.current = absolutePath(".");
    if (!journal.current.empty() && !isSeparator(journal.current.back())) journal.current += kSeparator;
    journal.live.insert(kept.begin(), kept.end());
    journal.live.insert(opening.unpackPending.begin(), opening.unpackPending.end());
    journal.kept = std::move(keptParts);
    for (const StagedFile& staged : switchLeft.staged) {
        journal.live.insert(staged.temporary);
        journal.staged.insert(staged.temporary);
    }
    journal.inside = switchLeft.state == SwitchState::Inside;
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
    if (!writeNow(recordLine('+', name)))
        return "cannot write the temporary down in " + journal.path + ": " + lastErrorText();
    journal.live.insert(name);
    file.journaled = name;
    return "";
}

std::string journalTemporaryAhead(PendingFile& file, const std::string& directory, std::string (*randomName)()) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    file.journaled.clear();
    std::string probe = journal.file == nullptr ? "" : nameBelow(directory + "x");
    if (probe.empty()) {
        file.temporaryName = directory + randomName();
        return "";
    }
    // The directory as the journal names it: "" for its own, else ending in "/".
    std::string below = probe.substr(0, probe.size() - 1);
    std::vector<std::string>& names = journal.ahead[below];
    if (names.empty()) {
        // A batch, one write for all: small for a directory of few files, growing for one of many.
        std::size_t& batch = journal.nextBatch[below];
        batch = batch == 0 ? 4 : std::min<std::size_t>(batch * 2, 256);
        std::string lines;
        for (std::size_t i = 0; i < batch; ++i) {
            names.push_back(randomName());
            lines += recordLine('+', below + names.back());
        }
        if (!writeNow(lines)) {
            names.clear();
            return "cannot write the temporary down in " + journal.path + ": " + lastErrorText();
        }
    }
    file.temporaryName = directory + names.back();
    file.journaled = below + names.back();
    names.pop_back();
    journal.live.insert(file.journaled);
    return "";
}

void journalSetAside(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return;
    std::string name = nameBelow(path);
    // Never struck out in this process: it goes at the next start.
    if (!name.empty() && writeNow(recordLine('+', name))) journal.live.insert(name);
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
                // What waited to be written, and the names written down ahead, went with the old.
                std::fclose(journal.file);
                journal.file = fresh;
                journal.later.clear();
                journal.laterCount = 0;
                journal.ahead.clear();
                // A replaceFile now and then would otherwise write a long batch for one file.
                journal.nextBatch.clear();
                return;
            }
            // The old journal still holds every record.
            std::fclose(fresh);
        }
    }
    // A record that cannot be written costs little: the next start finds the temporary gone, or
    // fetches the archive again.
    writeLater(recordLine('-', name));
}

}  // namespace

void journalTemporaryGone(PendingFile& file) {
    if (file.journaled.empty()) return;
    std::lock_guard<std::mutex> hold(journal.mutex);
    std::string name = std::move(file.journaled);
    file.journaled.clear();
    // Inside the switch its record stays until the switch ends: a rename writes nothing, so that
    // the window between the first rename and the last holds renames alone.
    if (journal.inside && journal.staged.count(name) != 0) return;
    journal.staged.erase(name);
    strikeOutLocked(name);
}

std::string journalTemporaryStaged(PendingFile& file) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr || file.journaled.empty()) return "";
    std::string target = nameBelow(file.name);
    if (target.empty()) return "";
    // Before the switch begins a start removes a staged temporary whether or not this record
    // reached the journal: written down as made, it goes all the same. "w in" writes it first.
    writeLater("s " + escaped(file.journaled) + "\t" + escaped(target) + "\t" + escaped(file.check) + "\n");
    journal.staged.insert(file.journaled);
    return "";
}

std::string journalRemovalStaged(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "";
    std::string name = nameBelow(path);
    if (name.empty()) return "";
    // Read only inside a switch, whose "w in" writes it first.
    writeLater(recordLine('d', name));
    return "";
}

std::string journalSwitchBegins() {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "";
    if (!writeNow("w in\n")) return "cannot write it down in " + journal.path + ": " + lastErrorText();
    journal.inside = true;
    return "";
}

void journalSwitchSettled() {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return;
    // Written before anything is struck out: from here on no start looks at the staged records.
    (void)writeNow("w end\n");
    journal.inside = false;
    std::set<std::string> staged = std::move(journal.staged);
    journal.staged.clear();
    for (const std::string& name : staged) {
        if (journal.live.count(name) == 0) continue;
        if (journal.live.size() == 1) {
            strikeOutLocked(name);
        } else {
            // "w end" strikes them all out at once.
            journal.live.erase(name);
        }
    }
}

std::string journalUnpackPending(const std::string& path) {
    std::lock_guard<std::mutex> hold(journal.mutex);
    if (journal.file == nullptr) return "";
    std::string name = nameBelow(path);
    if (name.empty()) return "";
    if (!writeNow(recordLine('u', name)))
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
    if (!writeNow(keptLine(target, part))) return "cannot write it down in " + journal.path + ": " + lastErrorText();
    auto earlier = journal.kept.find(target);
    if (earlier != journal.kept.end()) {
        // Superseded: its file may go, and its record with it.
        (void)removeFile(journal.directory + earlier->second.temporary);
        writeLater(recordLine('-', earlier->second.temporary));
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
    if (journal.file != nullptr && !name.empty()) writeLater(recordLine('-', name));
}

}  // namespace platform
