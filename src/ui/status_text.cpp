/*
 * Builds the status line's wording for a run under way and for one that has ended. runningLines
 * describes progress from a RunningStatus. endText picks between a verdict, a success text and a
 * failure; for the last it calls failureSentence, which walks the kCauses table from the top and
 * stops at the first match. Nothing is kept between calls. Sizes in both kinds of text come from
 * megabytes, so they are rounded alike.
 */
#include "ui/status_text.h"

#include <cmath>
#include <cstdio>

namespace {

// A row matches when its failure kind is the first error's (Any: whatever it was) and its words
// are in the reason (nullptr: whatever it says). The first row that matches gives the sentence.
constexpr TransferFailure Any = static_cast<TransferFailure>(-1);

// One row of the table. Both conditions must hold for it to match, so a row with Any and nullptr
// matches every failure and has to stay last.
struct Cause {
    TransferFailure failure;
    const char* words;
    const char* sentence;  // "%s", where there is one, is the space the disk lacks
};

// Rows that name a precise fault come before the kinds they would also match.
constexpr Cause kCauses[] = {
    // a proxy that refused the credentials (and every later request of the run "not asked")
    {Any, "refused the credentials", "The proxy refused the user name or password."},
    // the proxy itself is down, not the host behind it
    {Any, "the proxy", "The proxy cannot be reached. Check the proxy settings and press Update."},
    {Any, "No space left on device", "The disk is full: %s more are needed. Free some space and press Update."},
    {Any, "Disk quota exceeded", "The disk quota is used up: %s more are needed."},
    {Any, "Permission denied", "This folder cannot be written to: run the updater as a user who may change it."},
    {Any, "Read-only file system", "This folder cannot be written to: run the updater as a user who may change it."},
    {Any, "the file is read-only", "A file here is read-only, so it was left as it was. Make it writable and press Update."},
    {Any, "Access is denied", "This folder cannot be written to: run the updater as a user who may change it."},
    // the manifest's version under the one applied here
    {Any, " is older than version ",
     "The release on the server is older than the one installed; nothing was changed."},
    {Any, "expired on", "The release on the server has expired; nothing was changed. Tell the publisher."},
    {Any, "no publisher key", "This updater cannot trust the server's release over http://; use https://."},
    {Any, "signature", "The release on the server is not signed by the publisher; nothing was changed."},
    {Any, "not what the manifest signed", "A file on the server is not the one the publisher signed."},
    {TransferFailure::TlsRefused, nullptr, "The update server failed the security check; nothing was fetched."},
    {TransferFailure::NotAsked, nullptr, "The update server failed the security check; nothing was fetched."},
    {Any, "TLS: ", "The update server failed the security check; nothing was fetched."},
    // a release whose entry point is up before its files
    {Any, " is not fully published yet: ", "The new release is not all on the server yet; press Update later."},
    // a missing release: no manifest, or no top directory (FTP's 550)
    {Any, "no such file", "The release is not on the server. Check the address in bin/host.ini."},
    {Any, "denied you to change to the given directory",
     "The release is not on the server. Check the address in bin/host.ini."},
    {Any, "(reply 550)", "The release is not on the server. Check the address in bin/host.ini."},
    {Any, "lists no directories", "The release is not on the server. Check the address in bin/host.ini."},
    {Any, "Could not resolve", "The update server's name is unknown. Check the connection and press Update."},
    {TransferFailure::LinkBroke, nullptr, "The update server cannot be reached. Check the connection and press Update."},
    {Any, "Couldn't connect", "The update server cannot be reached. Check the connection and press Update."},
    {Any, "Timeout was reached", "The update server cannot be reached. Check the connection and press Update."},
    {TransferFailure::ServerFull, nullptr, "The update server is too busy. Press Update later."},
    {TransferFailure::Transient, nullptr, "The update server is too busy. Press Update later."},
    {Any, "HTTP 5", "The update server has a fault of its own. Press Update later."},
    // whatever else: the log says it
    {Any, nullptr, "The update did not finish."},
};

// The words are looked for as a plain, case-sensitive substring: "HTTP 5" is found in "HTTP 503"
// but not in "http 503". Rewording a reason where it is produced can therefore change which
// sentence is shown.
bool matches(const Cause& cause, const RunSummary& summary) {
    if (cause.failure != Any && cause.failure != summary.failure) return false;
    return cause.words == nullptr || summary.why.find(cause.words) != std::string::npos;
}

std::string duration(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 seconds reads "1 min 0 s" and never "60
    // s".
    long long s = std::llround(seconds);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    // Seconds are dropped from an hour up: 3725 gives "1 h 2 min".
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// 2,340,000 gives "2.3 MB/s" and 500,000 gives "500 kB/s".
std::string rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB/s", bytesPerSecond / 1e3);
    return text;
}

}  // namespace

std::string megabytes(std::int64_t bytes) {
    double mb = static_cast<double>(bytes) / 1e6;
    // Without this floor, 40,000 bytes would print as "0.0 MB", as if nothing were there. Exactly
    // 0 still prints "0.0 MB".
    if (bytes > 0 && mb < 0.1) mb = 0.1;
    char text[40];
    std::snprintf(text, sizeof text, "%.1f MB", mb);
    return text;
}

// For a caption "Updating", file 2 of 5, 1,500,000 of 12,000,000 bytes done and 500,000 bytes a
// second, the lines are "Updating, file 2 of 5" and "1.5 of 12.0 MB, 500 kB/s, 21 s left".
std::vector<std::string> runningLines(const RunningStatus& status) {
    std::string first = status.caption;
    // Both numbers must be known; until then the caption stands alone.
    if (status.fileNumber > 0 && status.files > 0) {
        if (!first.empty()) first += ", ";
        first += "file " + std::to_string(status.fileNumber) + " of " + std::to_string(status.files);
    }
    // The first line is returned even when it is empty, so the amounts keep to the second row.
    std::vector<std::string> lines{first};
    if (status.total <= 0) return lines;
    std::string done = megabytes(status.done);
    // Drops the last three characters, " MB", so that the unit appears once, after the total. This
    // relies on megabytes ending its text that way.
    std::string second = done.substr(0, done.size() - 3) + " of " + megabytes(status.total);
    if (status.bytesPerSecond > 0) {
        second += ", " + rate(status.bytesPerSecond);
        double left = static_cast<double>(status.total - status.done) / status.bytesPerSecond;
        // When more has been done than the total says, the time would be negative and is left out;
        // the rate stays.
        if (left >= 0) second += ", " + duration(left) + " left";
    }
    lines.push_back(second);
    return lines;
}

std::string failureSentence(const RunSummary& summary, std::int64_t bytesNeeded) {
    // Order decides between rows that both match. A LinkBroke failure whose reason mentions "the
    // proxy" gets the proxy sentence, because that row stands above the LinkBroke one.
    for (const Cause& cause : kCauses) {
        if (!matches(cause, summary)) continue;
        std::string sentence = cause.sentence;
        std::string::size_type hole = sentence.find("%s");
        // The "%s" is replaced by hand rather than through printf, and only the first one in a
        // sentence. With 25,300,000 bytes needed, the text reads "The disk is full: 25.3 MB more
        // are needed."
        if (hole != std::string::npos) sentence.replace(hole, 2, megabytes(bytesNeeded));
        return sentence;
    }
    // Not reached while the table ends with its catch-all row; it gives the function a value on
    // every path.
    return "";
}

std::string endText(const RunSummary& summary, std::int64_t bytesNeeded, const std::string& logPath,
                    const std::string& logProblem) {
    // A verdict takes precedence over the other wordings, so a run that has one never reports its
    // file count or a failure sentence.
    if (!summary.verdict.empty()) {
        if (summary.errors == 0) return summary.verdict;
        // A log that could not be written has no path worth showing, so the problem replaces it.
        if (!logProblem.empty()) return summary.verdict + " No log was written: " + logProblem;
        return summary.verdict + " The log: " + logPath;
    }
    if (summary.errors == 0) {
        if (summary.filesWritten == 0) return "Up to date";
        // One file of 2,500,000 bytes gives "Updated: 1 file, 2.5 MB".
        return "Updated: " + std::to_string(summary.filesWritten) + (summary.filesWritten == 1 ? " file, " : " files, ") +
               megabytes(summary.bytesWritten);
    }
    std::string text = failureSentence(summary, bytesNeeded);
    if (!logProblem.empty()) return text + " No log was written: " + logProblem;
    return text + " The log: " + logPath;
}
