// The old content a patch applies to, as its decoder refers to it: a private copy of the local
// file, made in a temporary beside it and hashed as it is made, then mapped for reading
// (platform::FileView), so that what the process holds of it stays near what the decoder touched
// lately rather than the whole file. A local file that the application changes or cuts short
// while the patch is applied changes nothing of what was checked: the copy is the program's
// own, and a file that had changed before it was copied is refused by the hash. Where the
// system offers no view, or the copy cannot be made, the content is read whole into memory
// instead. Update thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_view.h"
#include "platform/platform.h"
#include "trust/file_hash.h"

class PatchBase {
public:
    PatchBase() = default;
    // Removes the copy.
    ~PatchBase();
    PatchBase(const PatchBase&) = delete;
    PatchBase& operator=(const PatchBase&) = delete;

    // Takes the content of the local file at `path`, which must be `base`. Returns "" or why it
    // cannot serve ("the local file is not the content the patch applies to", "cannot read the
    // local file: ...", "the local file grew past ... bytes").
    std::string load(const std::string& path, const FileDigest& base);
    // The content; it stays put for the object's life.
    std::string_view bytes() const;
    // Gives the pages of the copy back to the system (platform::FileView::release).
    void release() { view_.release(view_.size()); }
    // Whether the content lies in a mapped copy rather than in memory of the process's own.
    bool mapped() const { return view_.isOpen(); }

private:
    // Copies the file at `path` into copy_, hashing it; "" or why not, `fellBack` set when the
    // copy could not be made (so the content may still be read into memory).
    std::string copy(const std::string& path, const FileDigest& base, bool& fellBack);

    std::string memory_;
    platform::PendingFile copy_;
    platform::FileView view_;
};
