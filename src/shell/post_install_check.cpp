#include "shell/post_install_check.h"

#include "shell/signature.h"

#include <sodium.h>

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
    std::FILE* file = std::fopen(name, "rb");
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

std::string randomHex(std::size_t bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned char b = 0;
        randombytes_buf(&b, 1);
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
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

std::string postInstallProblem(const std::string& publisherKey) {
    return loadAuthenticScript(publisherKey).problem;
}

std::string writeScriptCopy(const std::string& content, std::string& path) {
    path.clear();
    if (sodium_init() < 0) return "libsodium did not start";
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return "temp_directory_path: " + ec.message();
    // The ".bat" ending is what lets Windows run the copy as a batch file.
    std::string candidate = (dir / ("upd-postinstall-" + randomHex(16) + ".bat")).string();

    // "x": created here or not at all, so a file someone planted under this name is never used.
    std::FILE* file = std::fopen(candidate.c_str(), "wbx");
    if (file == nullptr) return "create(" + candidate + "): " + std::strerror(errno);

    std::string problem;
    // Narrowed before the first byte goes in, so that nobody else can open the copy to change it.
    std::filesystem::permissions(
        candidate, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (ec) problem = "chmod(" + candidate + "): " + ec.message();
    if (problem.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size())
        problem = "write(" + candidate + "): " + std::strerror(errno);
    if (std::fclose(file) != 0 && problem.empty())
        problem = "write(" + candidate + "): " + std::strerror(errno);
    // A partial copy must not be left for anyone to mistake for the verified script.
    if (!problem.empty()) {
        std::remove(candidate.c_str());
        return problem;
    }
    path = candidate;
    return "";
}
