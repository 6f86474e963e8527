// Listings and files fetched before the walk reaches them, so that several connections work at
// once while the walk itself keeps its listing order: the survey lists the subdirectories it will
// enter next while it handles the current one, and the synchronisation pass fetches the next files
// while it writes the current one. What is ahead is bounded in number and, for files, in bytes.
// Update thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "trust/file_hash.h"
#include "source/ftp/list_parser.h"
#include "source/transfer.h"

// At most this many bytes of files are on their way ahead of the writer (a bigger file still goes
// when nothing else is ahead).
inline constexpr std::uint64_t FILES_AHEAD_BYTES = 32ull * 1024 * 1024;

// The listing of the directory URL `url`: the one fetched ahead if there is one, else fetched now.
// Null when it could not be had (logged as fetchIntoBuffer logs it) or on a stop.
std::unique_ptr<TransferBuffer> fetchListing(const std::string& url);

// Marks the subdirectories of `listing` (of the directory URL `url`) that `enters` says the walk
// will enter to be listed ahead, first things first: they come before what was marked earlier,
// as the walk will enter them sooner.
void listSubdirectoriesAhead(const std::string& url, const char* listing, std::size_t length,
                             const std::function<bool(const ListEntry&)>& enters);

// Notes, in walk order, a file the survey found missing or changed: `path` is where it will be
// written (absolute), `size` the size it must have, `hashed` whether its bytes must be hashed as
// they arrive (the manifest holds it).
void planDownload(const std::string& url, const std::string& path, std::int64_t size, bool hashed);

// Starts fetching the planned files, as many as the bounds allow.
void fetchFilesAhead();

// A file fetched ahead, handed over to the writer once its transfer has ended.
struct FileAhead {
    platform::PendingFile file;
    FileReceiver receiver;
    std::unique_ptr<StreamHash> hash;  // null unless planned as hashed
    FileFetch fetch;
};

// The file of `url` if it was fetched ahead, its transfer waited for; planned files the walk has
// passed on the way are dropped. Null when it was not fetched ahead, or on a stop.
std::unique_ptr<FileAhead> takeFileAhead(const std::string& url);

// Drops everything ahead: transfers ended, temporary files removed. At the start and the end of
// every run, and after a stop.
void dropEverythingAhead();
