/*
 * Compares the server's manifest with the installed one, first by version and then file by file,
 * and returns the first difference as a sentence.
 */
#include "update/repair_scope.h"

std::string repairScopeProblem(const Manifest& server, const std::optional<Manifest>& installed,
                               const std::set<std::string>& files) {
    if (!installed) return "there is no manifest of the last update here";
    if (server.version != installed->version)
        return "the server holds release " + std::to_string(server.version) + ", and this installation is at release " +
               std::to_string(installed->version) +
               ": a repair fetches only files of the release installed; update instead (upd --no-window)";
    // The same version signed again (a later expiry) is the same release, file for file.
    for (const std::string& path : files) {
        // A file that only one of the manifests lists counts as differing. Both lookups are
        // checked against end() before size and hash are read through them.
        auto there = server.files.find(path);
        auto here = installed->files.find(path);
        if (there == server.files.end() || here == installed->files.end() || there->second.size != here->second.size ||
            there->second.hash != here->second.hash)
            return path + ": the server's release " + std::to_string(server.version) +
                   " records other content for it than the one installed";
    }
    // Also the answer for an empty `files` once the versions match.
    return "";
}
