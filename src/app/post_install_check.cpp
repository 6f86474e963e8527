#include "app/post_install_check.h"

#include "platform/platform.h"
#include "trust/signature.h"
#include "trust/file_hash.h"
#include "trust/key_store.h"
#include "trust/manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kScriptName = "postinstall.bat";

enum class ReadResult { Ok, Missing, TooBig, Failed };

// Reads the whole file `name` into `out`, but never more than `limit` bytes: a larger file is
// TooBig, so a hostile update cannot make the program hold an arbitrary amount in memory. On
// Failed, `error` is the reason as a message.
ReadResult readBounded(const char* name, std::size_t limit, std::string& out, std::string& error) {
    out.clear();
    std::FILE* file = platform::openFile(name, "rb");
    if (file == nullptr) {
        if (errno == ENOENT) return ReadResult::Missing;
        error = std::string("open(") + name + "): " + std::strerror(errno);
        return ReadResult::Failed;
    }
    ReadResult result = ReadResult::Ok;
    char block[64 * 1024];
    while (true) {
        std::size_t got = std::fread(block, 1, sizeof block, file);
        if (out.size() + got > limit) {
            result = ReadResult::TooBig;
            break;
        }
        out.append(block, got);
        if (got < sizeof block) {
            if (std::ferror(file)) {
                error = std::string("read(") + name + "): " + std::strerror(errno);
                result = ReadResult::Failed;
            }
            break;
        }
    }
    std::fclose(file);
    if (result != ReadResult::Ok) out.clear();
    return result;
}

// A file read whole, or why the check must stop: `missing` is the problem when it does not exist.
struct Bounded {
    std::string content;
    std::string problem;
};

Bounded readWhole(const char* name, std::size_t limit, const char* missing, const char* tooBig) {
    Bounded file;
    std::string error;
    switch (readBounded(name, limit, file.content, error)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
        file.problem = missing;
        break;
    case ReadResult::TooBig:
        file.problem = tooBig;
        break;
    case ReadResult::Failed:
        file.problem = error;
        break;
    }
    return file;
}

}  // namespace

PostInstallScript loadAuthenticScript(const std::string& publisherKey) {
    PostInstallScript script;
    // A build without a key trusts no script, so there is no reason to touch the files at all.
    if (publisherKey.empty()) {
        script.problem = "no publisher key configured";
        return script;
    }
    Bounded content = readWhole(kScriptName, MAX_SCRIPT_BYTES, "no script", "script is too big");
    if (!content.problem.empty()) {
        script.problem = content.problem;
        return script;
    }
    Bounded manifest = readWhole(MANIFEST_NAME, MAX_MANIFEST_BYTES, "no manifest of the last update",
                                 "manifest is too big");
    // No genuine signature file comes near its limit.
    Bounded signature = readWhole(MANIFEST_SIGNATURE_NAME, MAX_SIGNATURE_FILE_BYTES, "no manifest of the last update",
                                  "malformed signature: larger than any signature file");
    script.problem = !manifest.problem.empty() ? manifest.problem : signature.problem;
    if (!script.problem.empty()) return script;

    // Nothing of the manifest is read before its signature holds. Its expiry and version were
    // checked when it was applied; they say when to stop updating, not which script came with it.
    // The kept manifest came by either entry point, and its signature names the one it came by.
    script.problem = verifyMinisign(manifest.content, signature.content, publisherKey, MANIFEST_NAME);
    if (!script.problem.empty() &&
        verifyMinisign(manifest.content, signature.content, publisherKey, OBJECTS_MANIFEST_NAME).empty())
        script.problem.clear();
    if (!script.problem.empty()) return script;
    ManifestParse parsed = parseManifest(manifest.content);
    if (!parsed.manifest) {
        script.problem = "malformed manifest: " + parsed.problem;
        return script;
    }
    auto record = parsed.manifest->files.find(kScriptName);
    if (record == parsed.manifest->files.end()) {
        script.problem = std::string(kScriptName) + " is not in the manifest";
        return script;
    }
    if (record->second.size != content.content.size() || record->second.hash != hashBytes(content.content)) {
        script.problem = std::string(kScriptName) + " is not what the manifest signed";
        return script;
    }
    script.content = std::move(content.content);
    return script;
}

PostInstallScript loadTrustedScript(const std::string& publisherKey, const std::string& successorKey) {
    // The kept manifest was taken under the key the program trusts now, which after a rotation is
    // no longer the one built in.
    StoredKeys keys = loadKeyRing(publisherKey, successorKey);
    if (!keys.problem.empty()) return {"", keys.problem};
    return loadAuthenticScript(keys.keys.current);
}
