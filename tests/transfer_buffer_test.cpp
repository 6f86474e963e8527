#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_channel.h"
#include "support/test_run.h"
#include "source/transfer.h"

namespace {

// Feeds `total` bytes in deliveries of `chunk` bytes, the way libcurl calls the write function.
std::string feed(TransferBuffer& buffer, std::uint64_t total, std::size_t chunk) {
    std::string sent;
    std::vector<char> block(chunk);
    for (std::uint64_t done = 0; done < total;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done));
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>((done + i) * 31 % 251);
        sent.append(block.data(), n);
        EXPECT_EQ(receiveCallback(block.data(), 1, n, &buffer), n);
        done += n;
    }
    return sent;
}

TEST(TransferBuffer, GrowsOneBlockAtATime) {
    struct Case {
        std::uint64_t total;
        std::int32_t blocks;
        const char* why;
    } cases[] = {
        {0, 1, "a new buffer has one block"},
        {3145728, 1, "exactly one block never resizes"},
        {3145729, 2, "one byte past a block adds one"},
        {7000000, 3, "seven million bytes take three blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RecordingChannel channel;
        NoticeEveryBlock notices(channel);
        TransferBuffer buffer(&notices);
        std::string sent = feed(buffer, c.total, 16384);
        EXPECT_EQ(buffer.blocks, c.blocks) << "after " << c.total << " bytes";
        ASSERT_EQ(buffer.length, c.total);
        EXPECT_EQ(std::string(buffer.data, buffer.length), sent) << "content differs";
        // One notice per delivery, carrying that delivery's size.
        EXPECT_EQ(channel.count(PROGRESS_BYTES), static_cast<int>((c.total + 16383) / 16384));
        EXPECT_EQ(channel.sum(PROGRESS_BYTES), static_cast<std::int64_t>(c.total));
    }
}

TEST(TransferBuffer, RefusesBytesPastItsLimit) {
    TransferBuffer buffer;
    buffer.limit = 10;
    char bytes[8] = {};
    EXPECT_EQ(receiveCallback(bytes, 1, 8, &buffer), 8u);
    // The next delivery would pass the limit: 0 makes libcurl fail the transfer at once.
    EXPECT_EQ(receiveCallback(bytes, 1, 8, &buffer), 0u);
    EXPECT_EQ(buffer.length, 8u);
    EXPECT_FALSE(buffer.problem.empty());
}

}  // namespace
