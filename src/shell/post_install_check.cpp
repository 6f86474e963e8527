#include "shell/post_install_check.h"

#include "platform/platform.h"
#include "shell/signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kScriptName = "postinstall.bat";
constexpr const char* kSignatureName = "postinstall.bat.minisig";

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

}  // namespace

PostInstallScript loadAuthenticScript(const std::string& publisherKey) {
    PostInstallScript script;
    // A build without a key trusts no script, so there is no reason to touch the files at all.
    if (publisherKey.empty()) {
        script.problem = "no publisher key configured";
        return script;
    }

    std::string content;
    std::string error;
    switch (readBounded(kScriptName, MAX_SCRIPT_BYTES, content, error)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
        script.problem = "no script";
        return script;
    case ReadResult::TooBig:
        script.problem = "script is too big";
        return script;
    case ReadResult::Failed:
        script.problem = error;
        return script;
    }

    std::string signature;
    switch (readBounded(kSignatureName, MAX_SIGNATURE_FILE_BYTES, signature, error)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
        script.problem = "no signature";
        return script;
    case ReadResult::TooBig:
        // No genuine signature file comes near the limit.
        script.problem = "malformed signature";
        return script;
    case ReadResult::Failed:
        script.problem = error;
        return script;
    }

    script.problem = verifyMinisign(content, signature, publisherKey, kScriptName);
    if (script.problem.empty()) script.content = std::move(content);
    return script;
}
