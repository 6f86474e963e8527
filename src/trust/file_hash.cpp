#include "trust/file_hash.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Small files are hashed where they arrive: a thread would cost more than it saves.
constexpr std::uint64_t kHashHereBytes = 4ull * 1024 * 1024;
// The hashing thread takes the bytes in chunks of this size, at most this many at once: 2 MiB in
// all, which a patched update counts against the memory it may take.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kChunks = 8;

}  // namespace

// The thread that hashes the chunks handed to it, in order, into the owner's state. The owner
// touches the state only before the thread starts and after it has been joined.
struct StreamHash::Background {
    explicit Background(Blake2b256* state) {
        for (std::size_t i = 0; i + 1 < kChunks; ++i) idle.emplace_back().reserve(kChunkBytes);
        filling.reserve(kChunkBytes);
        thread = std::thread([this, state] { run(state); });
    }

    // Adds bytes on the owner's thread, handing each full chunk over.
    void add(const char* bytes, std::size_t count) {
        while (count > 0) {
            std::size_t room = kChunkBytes - filling.size();
            std::size_t now = count < room ? count : room;
            filling.insert(filling.end(), bytes, bytes + now);
            bytes += now;
            count -= now;
            if (filling.size() == kChunkBytes) handOver();
        }
    }

    // Hands over what is left, waits until all is hashed and ends the thread.
    void finish() {
        if (!filling.empty()) handOver();
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    void handOver() {
        std::unique_lock lock(mutex);
        waiting.push_back(std::move(filling));
        changed.notify_all();
        // The thread is never kept from a chunk, so this wait lasts one chunk's hashing at most.
        changed.wait(lock, [this] { return !idle.empty(); });
        filling = std::move(idle.back());
        idle.pop_back();
    }

    void run(Blake2b256* state) {
        for (;;) {
            std::vector<char> chunk;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !waiting.empty() || closing; });
                if (waiting.empty()) return;
                chunk = std::move(waiting.front());
                waiting.pop_front();
            }
            state->add(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
            chunk.clear();
            {
                std::lock_guard lock(mutex);
                idle.push_back(std::move(chunk));
            }
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<char>> waiting;  // full chunks, oldest first
    std::vector<std::vector<char>> idle;    // empty chunks to fill
    std::vector<char> filling;              // the owner's, never the thread's
    bool closing = false;
    std::thread thread;
};

StreamHash::StreamHash() {
    reset();
}

StreamHash::~StreamHash() {
    drainBackground();
}

void StreamHash::drainBackground() {
    if (background_ == nullptr) return;
    background_->finish();
    background_.reset();
}

void StreamHash::reset() {
    drainBackground();
    state_.reset();
    addedHere_ = 0;
}

void StreamHash::add(const char* bytes, std::size_t count) {
    if (count == 0) return;
    if (background_ != nullptr) {
        background_->add(bytes, count);
        return;
    }
    state_.add(reinterpret_cast<const unsigned char*>(bytes), count);
    addedHere_ += count;
    if (addedHere_ >= kHashHereBytes) background_ = std::make_unique<Background>(&state_);
}

FileDigest StreamHash::finish() {
    drainBackground();
    return state_.finish();
}

FileDigest hashBytes(std::string_view bytes) {
    StreamHash hash;
    hash.add(bytes.data(), bytes.size());
    return hash.finish();
}

std::optional<FileDigest> hashFile(const std::string& path, std::uint64_t& size, std::string& error) {
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) {
        error = "open(" + path + "): " + std::strerror(errno);
        return std::nullopt;
    }
    StreamHash hash;
    std::vector<char> block(256 * 1024);
    std::size_t got = 0;
    size = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        hash.add(block.data(), got);
        size += got;
    }
    bool failed = std::ferror(file) != 0;
    int readErrno = errno;
    std::fclose(file);
    if (failed) {
        error = "read(" + path + "): " + std::strerror(readErrno);
        return std::nullopt;
    }
    return hash.finish();
}

std::string digestHex(const FileDigest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool parseDigestHex(std::string_view text, FileDigest& digest) {
    if (text.size() != digest.size() * 2) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = value(text[2 * i]);
        int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}
