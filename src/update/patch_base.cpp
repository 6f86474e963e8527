/*
 * load() first tries copy(), which reads the local file once and feeds the same blocks to the hash
 * and to a temporary, then opens a view on that temporary. The flag fellBack decides whether a
 * failure is final or load() goes on to readPatchBase(). bytes() serves the view when it is open
 * and memory_ otherwise.
 */
#include "update/patch_base.h"

#include <cstdio>

#include "trust/manifest.h"
#include "update/file_way.h"

PatchBase::~PatchBase() {
    // The view closes first, because Windows does not delete a file that is still mapped.
    view_.close();
    platform::abandonReplacement(copy_);
}

std::string_view PatchBase::bytes() const {
    if (view_.isOpen()) return {view_.bytes(), static_cast<std::size_t>(view_.size())};
    return memory_;
}

std::string PatchBase::copy(const std::string& path, const FileDigest& base, bool& fellBack) {
    fellBack = true;
    if (!platform::FileView::offered()) return "no copy";
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) return "cannot read the local file: " + platform::lastErrorText();
    if (!platform::beginReplacement(path, copy_).empty()) {
        std::fclose(file);
        return "no copy";
    }
    StreamHash hash;
    std::uint64_t size = 0;
    char block[64 * 1024];
    std::string error;
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, file);
        size += got;
        hash.add(block, got);
        // Checked against what was really read, so a file that grows meanwhile is stopped within
        // one block of the limit.
        if (size > PATCH_SIZE_LIMIT) {
            error = "the local file grew past " + std::to_string(PATCH_SIZE_LIMIT) + " bytes";
            fellBack = false;
            break;
        }
        if (!platform::appendToReplacement(copy_, block, got).empty()) {
            error = "no copy";
            break;
        }
        if (got < sizeof block) {
            if (std::ferror(file)) {
                error = "cannot read the local file: " + platform::lastErrorText();
                fellBack = false;
            }
            break;
        }
    }
    std::fclose(file);
    if (error.empty() && hash.finish() != base) {
        fellBack = false;
        error = "the local file is not the content the patch applies to";
    }
    // An empty file gets no view; bytes() then returns the empty memory_.
    if (error.empty() && size > 0 && !view_.openReading(copy_, size).empty()) error = "no copy";
    if (error.empty()) fellBack = false;
    if (!error.empty()) platform::abandonReplacement(copy_);
    return error;
}

std::string PatchBase::load(const std::string& path, const FileDigest& base) {
    bool fellBack = false;
    std::string error = copy(path, base, fellBack);
    if (!fellBack) return error;
    return readPatchBase(path, base, memory_);
}
