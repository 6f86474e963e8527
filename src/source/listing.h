// A directory's listing: as it arrived, with the way its source reads it, or as entries already
// known (a signed manifest's). The walk reads it entry by entry in order and knows nothing of
// its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "source/list_entry.h"
#include "source/transfer.h"

class Listing {
public:
    // Calls `onEntry` for every entry in order until it returns false; each line that cannot be
    // read is logged and counted as it is reached. Returns the count.
    using Scanner = int (*)(const char* data, std::size_t length,
                            const std::function<bool(const ListEntry&)>& onEntry);

    Listing(std::unique_ptr<TransferBuffer> received, Scanner scanner);
    Listing(std::string kept, Scanner scanner);
    explicit Listing(std::vector<ListEntry> entries);

    int scan(const std::function<bool(const ListEntry&)>& onEntry) const;
    const char* data() const { return received_ != nullptr ? received_->data : kept_.data(); }
    std::size_t size() const {
        return received_ != nullptr ? static_cast<std::size_t>(received_->length) : kept_.size();
    }

private:
    std::unique_ptr<TransferBuffer> received_;
    std::string kept_;
    Scanner scanner_ = nullptr;
    std::vector<ListEntry> entries_;
};
