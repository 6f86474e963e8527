// Decides whether "postinstall.bat", brought in by an update, may run: only when its detached
// minisign signature "postinstall.bat.minisig" holds for the publisher's key.
//
// The script is read once; the bytes that were verified are the bytes that run. The caller does
// not launch "postinstall.bat" itself, which anyone able to write to the program directory could
// swap between the check and the launch, but hands the verified bytes to the interpreter:
//
//   PostInstallScript script = loadAuthenticScript(PUBLISHER_KEY);
//   if (script.problem.empty()) platform::launchScriptText(script.content);
//
// All functions here resolve names against the current directory and are meant for the main
// thread while no worker runs (the worker moves the current directory).
#pragma once

#include <cstddef>
#include <string>

// Files the check reads larger than these are refused unread: a signature file is a few short
// lines, and a script is held whole in memory.
constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 8 * 1024;
constexpr std::size_t MAX_SCRIPT_BYTES = 16 * 1024 * 1024;

struct PostInstallScript {
    // The script's bytes exactly as verified; empty unless `problem` is empty.
    std::string content;
    // "" when the script is authentic, otherwise why it must not run.
    std::string problem;
};

// Reads "postinstall.bat" and "postinstall.bat.minisig" from the current directory and verifies
// the script with verifyMinisign (signature.h) against `publisherKey`, the base64 line of a
// minisign public key. Problems, besides those of verifyMinisign:
//   "no publisher key configured"     `publisherKey` is empty (checked before anything is read)
//   "no script"                       "postinstall.bat" does not exist
//   "no signature"                    "postinstall.bat.minisig" does not exist
//   "malformed signature"             the signature file is larger than MAX_SIGNATURE_FILE_BYTES
//   "script is too big"               the script is larger than MAX_SCRIPT_BYTES
//   "open(<name>): <reason>", "read(<name>): <reason>"   any other failure to read a file
PostInstallScript loadAuthenticScript(const std::string& publisherKey);

