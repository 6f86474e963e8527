// The decoder and the zstd library it is built with, on every platform the program runs on (the
// Windows build included, under Wine): a copy and a patch encoded here with the same library.
#include <gtest/gtest.h>

#include <zstd.h>

#include <string>

#include "support/temp_dir.h"
#include "update/zstd_stream.h"

namespace {

// `content` in one zstd frame, with `prefix` as the raw-content prefix when it is not empty, as
// `zstd --patch-from` encodes.
std::string encode(const std::string& content, const std::string& prefix) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t size = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

std::string decode(const std::string& stream, const std::string& prefix, std::string& error) {
    ZstdStream decoder(prefix);
    std::string output;
    for (std::size_t at = 0; at < stream.size() && error.empty(); at += 1000)
        error = decoder.feed(stream.data() + at, std::min<std::size_t>(1000, stream.size() - at),
                             [&](const char* bytes, std::size_t count) {
                                 output.append(bytes, count);
                                 return std::string();
                             });
    if (error.empty() && !decoder.complete()) error = "incomplete";
    return output;
}

TEST(ZstdPrefix, APatchDecodesAgainstItsBaseAlone) {
    const std::string oldFile = pattern(1 << 20, 4);
    const std::string newFile = oldFile.substr(0, 500000) + pattern(3000, 5) + oldFile.substr(520000);
    const std::string patch = encode(newFile, oldFile);
    const std::string copy = encode(newFile, "");
    ASSERT_LT(patch.size(), 20000u) << "a patch should cost about the bytes that changed";

    struct Case {
        const char* name;
        const std::string& stream;
        std::string prefix;
        bool decodes;
    };
    const Case cases[] = {
        {"patch on its base", patch, oldFile, true},
        {"compressed copy", copy, "", true},
        // Another base, or none: the references land on other bytes, which the checksum catches.
        {"patch on another base", patch, pattern(1 << 20, 6), false},
        {"patch on no base", patch, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::string output = decode(c.stream, c.prefix, error);
        EXPECT_EQ(error.empty(), c.decodes) << error;
        if (c.decodes) {
            EXPECT_TRUE(output == newFile);
        }
    }
}

}  // namespace
