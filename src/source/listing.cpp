/*
 * Entries come either from the source's scanner reading raw bytes or, without a scanner, from the
 * stored vector.
 */
#include "source/listing.h"

Listing::Listing(std::unique_ptr<TransferBuffer> received, Scanner scanner)
    : received_(std::move(received)), scanner_(scanner) {}

Listing::Listing(std::string kept, Scanner scanner) : kept_(std::move(kept)), scanner_(scanner) {}

Listing::Listing(std::vector<ListEntry> entries) : entries_(std::move(entries)) {}

int Listing::scan(const std::function<bool(const ListEntry&)>& onEntry) const {
    if (scanner_ != nullptr) return scanner_(data(), size(), onEntry);
    for (const ListEntry& entry : entries_) {
        if (!onEntry(entry)) break;
    }
    // Stored entries have no unreadable lines to count.
    return 0;
}
