// Whole files as the publisher's tool reads and writes them: a manifest, a signature, a kept
// manifest. Paths as std::filesystem has them; the texts in errors are UTF-8.
#pragma once

#include <filesystem>
#include <string>

// The whole of `path` into `text`; "" or "cannot read <path>".
std::string readWholeFile(const std::filesystem::path& path, std::string& text);

// `text` as the file `target`, written beside it as `target`.tmp and renamed over it, so that the
// file there before is never left half overwritten; the temporary is removed when the rename
// fails. "" or why not.
std::string writeWholeFile(const std::filesystem::path& target, const std::string& text);
