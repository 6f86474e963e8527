// Files fetched before the synchronisation pass reaches them, so that several connections work at
// once while the pass itself keeps its walk order: the survey plans each file it found missing
// or changed, and the pass fetches the next ones while it writes the current one. What is ahead
// is bounded in number and in bytes. One per run; update thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/transfer_pool.h"
#include "trust/file_hash.h"
#include "update/file_sink.h"
#include "update/file_way.h"

// At most this many bytes of files are on their way ahead of the writer (a bigger file still goes
// when nothing else is ahead).
inline constexpr std::uint64_t FILES_AHEAD_BYTES = 32ull * 1024 * 1024;

// A file fetched ahead, handed over to the writer once its transfer has ended.
struct FileAhead {
    // Made as for a file fetched at its turn; a compressed copy's or a patch's bytes move the
    // bar by the file's part of it.
    std::unique_ptr<FileSink> sink;
    FileFetch fetch;
};

class FilesAhead {
public:
    // The temporaries ahead are made through `files`.
    FilesAhead(TransferPool& pool, const StopFlag& stop, ReceiveObserver& observer, platform::FileLayer& files);
    // Drops everything ahead: transfers ended, temporary files removed.
    ~FilesAhead();
    FilesAhead(const FilesAhead&) = delete;
    FilesAhead& operator=(const FilesAhead&) = delete;

    // Notes, in walk order, a file the survey found missing or changed: `path` is where it will be
    // written (from the program directory), `size` the size it must have, `hashed` whether its bytes must be hashed
    // as they arrive (the manifest holds it). With no digest to judge them by, the walk fetches
    // such a file again when it needs one.
    void plan(const std::string& url, const std::string& path, std::int64_t size, bool hashed);
    // The same for a file the manifest holds, fetched by `way` (hashed, and decoded unless whole).
    // A patch reads its old file, `path`, when its transfer starts; it and the file it makes count
    // among the bytes ahead.
    void plan(const FileWay& way, const std::string& path, std::uint64_t fileSize);
    // Starts fetching the planned files, as many as the bounds allow.
    void fetch();
    // The file of `url` if it was fetched ahead, its transfer waited for; planned files the walk
    // has passed on the way are dropped. Null when it was not fetched ahead, or on a stop.
    std::unique_ptr<FileAhead> take(const std::string& url);
    // Drops everything ahead, and nothing more runs ahead.
    void dropAll();

private:
    struct Planned {
        std::string url;
        std::string path;
        std::int64_t size = 0;
        bool hashed = false;
        // The memory and disk it takes while ahead: the file, and a patch's old file.
        std::uint64_t cost = 0;
        // How a file the manifest holds is judged, and decoded unless it comes whole; null for a
        // file of a listing. Apart, since a big tree plans tens of thousands of files.
        struct Signed {
            WayKind kind;
            FileDigest wayHash;
            FileDigest base;
            std::uint64_t fileSize;
            FileDigest fileHash;
        };
        std::unique_ptr<Signed> signedWay;
    };
    struct InFlight {
        std::string url;
        std::unique_ptr<FileAhead> ahead;
        TransferId id = 0;
        std::uint64_t cost = 0;
    };

    std::size_t limit() const { return 2 * static_cast<std::size_t>(pool_.connectionLimit()); }
    bool start(const Planned& planned);
    void drop(InFlight& entry);

    TransferPool& pool_;
    const StopFlag& stop_;
    ReceiveObserver& observer_;
    platform::FileLayer& files_;
    std::deque<Planned> planned_;   // not yet asked for, in walk order
    std::deque<InFlight> inFlight_;  // asked for, in walk order
    std::uint64_t bytesAhead_ = 0;
};
