#include "source/listing.h"

Listing::Listing(std::unique_ptr<TransferBuffer> received, Scanner scanner)
    : received_(std::move(received)), scanner_(scanner) {}

Listing::Listing(std::string kept, Scanner scanner) : kept_(std::move(kept)), scanner_(scanner) {}
