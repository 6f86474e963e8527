#include "platform/file_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool FileView::offered() {
    return true;
}

std::string FileView::open(PendingFile& file, std::uint64_t size) {
    close();
    if (size == 0) return "an empty file has nothing to map";
    int fd = static_cast<int>(file.handle);
    if (ftruncate(fd, 0) != 0) return lastErrorText();
    // Taken now: a page of a sparse file that finds the disk full when it is first written would
    // end the process with SIGBUS instead of failing this call.
    int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (error != 0) return std::strerror(error);
    void* view = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return lastErrorText();
    bytes_ = static_cast<char*>(view);
    size_ = size;
    return {};
}

std::string FileView::openReading(PendingFile& file, std::uint64_t size) {
    close();
    if (size == 0) return "an empty file has nothing to map";
    void* view = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, static_cast<int>(file.handle), 0);
    if (view == MAP_FAILED) return lastErrorText();
    bytes_ = static_cast<char*>(view);
    size_ = size;
    return {};
}

void FileView::release(std::uint64_t end) {
    if (bytes_ == nullptr) return;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    end = end > size_ ? size_ : end;
    end -= end % page;
    // For a shared mapping of a file this drops the process's hold on the pages only: the
    // written ones are the page cache's, dirty, and go to the file as any other.
    if (end > 0) (void)madvise(bytes_, static_cast<std::size_t>(end), MADV_DONTNEED);
}

void FileView::close() {
    if (bytes_ != nullptr) munmap(bytes_, static_cast<std::size_t>(size_));
    bytes_ = nullptr;
    size_ = 0;
}

}  // namespace platform
