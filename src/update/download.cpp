#include "update/download.h"

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/transfer.h"
#include "update/update_channel.h"
#include "update/run_control.h"

bool isArchiveName(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "tgz") == 0;
}

void downloadFile(const std::string& url, const std::string& localName, std::int64_t listedSize) {
    std::string caption = captionWithName("Downloading ", localName);
    postCaption(caption);
    logLine("Downloading " + localName);

    TransferBuffer buffer;
    // A server that sends more than it listed is cut off at once instead of filling memory.
    buffer.limit = static_cast<std::uint64_t>(listedSize);
    bool completed = fetchIntoBuffer(url, buffer);
    if (stopRequested()) return;
    if (!completed) {
        countError();
        return;
    }
    if (buffer.length != static_cast<std::uint64_t>(listedSize)) {
        // Writing it could only replace a good file with a wrong one.
        logLine("downloadFile: " + localName + ": received " + std::to_string(buffer.length) +
                " of " + std::to_string(listedSize) + " bytes; local file left as it was");
        countError();
        return;
    }
    std::string error = platform::replaceFile(localName, buffer.data, buffer.length);
    if (!error.empty()) {
        logLine("downloadFile: cannot write " + localName + ": " + error);
        countError();
        return;
    }
    if (isArchiveName(localName)) extractArchive(localName);
}
