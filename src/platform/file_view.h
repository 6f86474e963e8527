// A temporary's bytes as memory the update writes into: a decoder that needs everything it wrote
// so far (a patch refers back anywhere in the file it makes) then writes straight into the file
// instead of keeping a window of the file's size in memory of its own. The pages stay the
// file's: the system may take back those written or read, and brings them back from the file
// when they are read again. Each platform's variant is a whole file (file_view_posix.cpp,
// file_view_win32.cpp). One thread uses an object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

class FileView {
public:
    FileView() = default;
    ~FileView() { close(); }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    // Whether this system makes views at all.
    static bool offered();

    // Makes the temporary of `file` (beginReplacement) `size` bytes long, its room on the disk
    // taken at once (a full disk says so here, not at a write into the view), and maps them for
    // reading and writing. What the temporary held is lost. Returns "" or why not ("No space left
    // on device"; "not offered on this system", where the view cannot be made); the object then
    // holds no view. `size` 0 makes no view and is refused.
    [[nodiscard]] std::string open(PendingFile& file, std::uint64_t size);
    // Maps the first `size` bytes the temporary of `file` holds, for reading only; the file stays
    // as it is. Returns "" or why not, as open does.
    [[nodiscard]] std::string openReading(PendingFile& file, std::uint64_t size);
    bool isOpen() const { return bytes_ != nullptr; }
    char* bytes() const { return bytes_; }
    std::uint64_t size() const { return size_; }
    // Gives the pages of the first `end` bytes back to the system: they are in the file, and a
    // read brings them back. What a process holds of the view so stays near what it touched
    // since the last call.
    void release(std::uint64_t end);
    // Unmaps the view; what was written stays in the file. Before the temporary is closed.
    void close();

private:
    char* bytes_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace platform
