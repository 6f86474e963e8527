#include "platform/file_view.h"

namespace platform {

bool FileView::offered() {
    return false;
}

// The temporaries are opened for writing alone (a section needs read access too), so here a
// decoder keeps its window in memory of its own, as before.
std::string FileView::open(PendingFile&, std::uint64_t) {
    close();
    return "not offered on this system";
}

std::string FileView::openReading(PendingFile&, std::uint64_t) {
    close();
    return "not offered on this system";
}

void FileView::release(std::uint64_t) {}

void FileView::close() {
    bytes_ = nullptr;
    size_ = 0;
}

}  // namespace platform
