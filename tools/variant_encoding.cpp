/*
 * Encodes a file with zstd in one of two ways and accepts the result only after decoding it back
 * from disk. writeCompressedCopy streams the source through a compression context, while
 * writePatch loads the old and new contents into memory and gives zstd the old one as prefix. Both
 * close the target before finishVariant reopens it, since buffered bytes might otherwise be
 * absent. finishVariant runs checkDecodes, then measures the encoded file, or deletes it if there
 * is a problem. Failures travel as text, with an empty string meaning success.
 */
#include "variant_encoding.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLevel = 19;
// Past this a file's far repeats lie beyond level 19's own window (8 MiB), so the window grows to
// hold the whole file and long-distance matching finds them.
constexpr std::uint64_t kLongFrom = 8ull << 20;
constexpr std::size_t kChunk = 1 << 20;
// zstd's smallest window (ZSTD_WINDOWLOG_ABSOLUTEMIN, which only its static interface names).
constexpr int kWindowLogMin = 10;

// unique_ptr skips its deleter for null, so a failed open needs no cleanup. The result of fclose
// is dropped here, which is why the writers release the handle and close it themselves on success.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Reads errno, so call it straight after the failed call, before another library call can change
// it.
std::string systemError(const char* call, const fs::path& path) {
    return std::string(call) + "(" + path.string() + "): " + std::strerror(errno);
}

// The bits of a window that holds `bytes`, within zstd's bounds and ours.
int windowLogFor(std::uint64_t bytes) {
    // Rounds up to a power of two: 1024 bytes give 10, 1025 give 11, 5000 give 13 (8192). Above
    // 128 MiB the result stays at VARIANT_WINDOW_LOG_MAX, so the window can then be smaller than
    // `bytes`.
    int log = kWindowLogMin;
    while (log < VARIANT_WINDOW_LOG_MAX && (1ull << log) < bytes) ++log;
    return log;
}

std::string zstdProblem(std::size_t code, const fs::path& path) {
    return "zstd on " + path.string() + ": " + ZSTD_getErrorName(code);
}

// The whole of the file `path`, or why it cannot be read.
std::optional<std::string> readWhole(const fs::path& path, std::string& problem) {
    File file(std::fopen(path.string().c_str(), "rb"));
    if (!file) {
        problem = systemError("open", path);
        return std::nullopt;
    }
    std::string content;
    std::vector<char> chunk(kChunk);
    while (true) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        content.append(chunk.data(), got);
        // A short count means either the end or an error, which ferror tells apart after the loop.
        // A file of exactly 2 MiB takes a third read that returns 0.
        if (got < chunk.size()) break;
    }
    if (std::ferror(file.get())) {
        problem = systemError("read", path);
        return std::nullopt;
    }
    return content;
}

// Whether the zstd frames in `encoded`, with `prefix` as their raw prefix ("" for none), decode to
// `size` bytes of content `hash`; "" or why not. Decodes as a client will: with the window it
// allows, piece by piece.
std::string checkDecodes(const fs::path& encoded, std::string_view prefix, std::uint64_t size, const FileDigest& hash,
                         const fs::path& source) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) return "zstd: out of memory";
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, VARIANT_WINDOW_LOG_MAX);
    File file(std::fopen(encoded.string().c_str(), "rb"));
    if (!file) return systemError("open", encoded);
    std::vector<char> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
    StreamHash decoded;
    std::uint64_t decodedSize = 0;
    std::size_t pending = 0;  // 0 once a frame has ended
    bool prefixSet = false;
    while (true) {
        std::size_t got = std::fread(in.data(), 1, in.size(), file.get());
        if (got == 0) break;
        ZSTD_inBuffer input{in.data(), got, 0};
        // One input buffer can expand to far more than one output buffer, so decoding repeats
        // until the input is used up.
        while (input.pos < input.size) {
            // A prefix counts for one frame only; a patch is one frame.
            if (!prefixSet && !prefix.empty()) {
                ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
                prefixSet = true;
            }
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(context.get(), &output, &input);
            if (ZSTD_isError(pending)) return encoded.string() + " does not decode: " + ZSTD_getErrorName(pending);
            decoded.add(out.data(), output.pos);
            decodedSize += output.pos;
            // Stops as soon as the output exceeds the expected size, without decoding the rest.
            if (decodedSize > size) return encoded.string() + " decodes to more than " + source.string();
        }
    }
    if (std::ferror(file.get())) return systemError("read", encoded);
    // ZSTD_decompressStream returns 0 only when a frame is complete and flushed, so a nonzero
    // value left from the last call means that the file was cut short.
    if (pending != 0) return encoded.string() + " ends within a zstd frame";
    if (decodedSize != size || decoded.finish() != hash)
        return encoded.string() + " does not decode to " + source.string();
    return "";
}

// The size and hash of what was written to `target`, once it decodes to the file; removed if not.
EncodedVariant finishVariant(const fs::path& target, std::string_view prefix, std::uint64_t size,
                             const FileDigest& hash, const fs::path& source) {
    EncodedVariant variant;
    variant.problem = checkDecodes(target, prefix, size, hash, source);
    if (variant.problem.empty()) {
        // These describe the encoded bytes on disk, whereas the `size` and `hash` parameters
        // describe the decoded source. hashFile reports into the same `problem` that decides on
        // removal below.
        std::optional<FileDigest> written = hashFile(target.string(), variant.size, variant.problem);
        if (written) variant.hash = *written;
    }
    if (!variant.problem.empty()) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return variant;
}

// Call before compression starts, with the number of bytes that matches should be able to span:
// the file alone for a copy, old plus new for a patch. Up to kLongFrom the window is left to the
// level. The checksum lets a decoder notice wrong output, such as from a patch applied to the
// wrong old content.
void setCommonParameters(ZSTD_CCtx* context, std::uint64_t windowBytes) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    if (windowBytes > kLongFrom) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLogFor(windowBytes));
        ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    }
}

// Writes `bytes` whole to `file`; "" or why not.
std::string writeAll(std::FILE* file, const char* bytes, std::size_t count, const fs::path& target) {
    if (count != 0 && std::fwrite(bytes, 1, count, file) != count) return systemError("write", target);
    return "";
}

// Compresses `in` from its current position to its end as one frame. An empty input still passes
// through the loop once with ZSTD_e_end, so it yields a valid empty frame.
std::string streamCompressed(ZSTD_CCtx* context, std::FILE* in, const fs::path& source, std::FILE* out,
                             const fs::path& target) {
    std::vector<char> inBytes(ZSTD_CStreamInSize()), outBytes(ZSTD_CStreamOutSize());
    while (true) {
        std::size_t got = std::fread(inBytes.data(), 1, inBytes.size(), in);
        // Tested before the short count is interpreted, or a failed read would pass for the end of
        // the file.
        if (std::ferror(in)) return systemError("read", source);
        const bool last = got < inBytes.size();
        ZSTD_inBuffer input{inBytes.data(), got, 0};
        bool done = false;
        while (!done) {
            ZSTD_outBuffer output{outBytes.data(), outBytes.size(), 0};
            std::size_t left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) return zstdProblem(left, source);
            std::string problem = writeAll(out, outBytes.data(), output.pos, target);
            if (!problem.empty()) return problem;
            // While more input follows, it is enough that zstd has taken this buffer, as output it
            // holds back comes out in later calls. For the last buffer the loop must go on until
            // nothing is left to flush, or the frame would lack its end.
            done = last ? left == 0 : input.pos == input.size;
        }
        if (last) return "";
    }
}

}  // namespace

std::string variantEncoder() { return std::string("zstd ") + ZSTD_versionString() + " at level " + std::to_string(kLevel); }

EncodedVariant writeCompressedCopy(const fs::path& source, std::uint64_t size, const FileDigest& hash,
                                   const fs::path& target) {
    File in(std::fopen(source.string().c_str(), "rb"));
    if (!in) return {0, {}, systemError("open", source)};
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) return {0, {}, "zstd: out of memory"};
    setCommonParameters(context.get(), size);
    // zstd fails the compression if the bytes fed differ in number from this pledge, so a source
    // that grew or shrank since it was measured is caught.
    ZSTD_CCtx_setPledgedSrcSize(context.get(), size);
    std::string problem;
    {
        File out(std::fopen(target.string().c_str(), "wb"));
        if (!out) return {0, {}, systemError("open", target)};
        problem = streamCompressed(context.get(), in.get(), source, out.get(), target);
        // Buffered bytes may reach the disk only on closing, so its result counts as part of the
        // write. release() hands over the handle so that the deleter does not close it again.
        if (problem.empty() && std::fclose(out.release()) != 0) problem = systemError("close", target);
    }
    if (!problem.empty()) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return {0, {}, problem};
    }
    return finishVariant(target, "", size, hash, source);
}

EncodedVariant writePatch(const fs::path& old, const fs::path& source, std::uint64_t size, const FileDigest& hash,
                          const fs::path& target) {
    std::string problem;
    std::optional<std::string> base = readWhole(old, problem);
    if (!base) return {0, {}, problem};
    std::optional<std::string> content = readWhole(source, problem);
    if (!content) return {0, {}, problem};
    // Catches a change in length only. Different content of the same length is caught in
    // finishVariant, where the decoded hash would not match.
    if (content->size() != size) return {0, {}, source.string() + " changed while it was read"};
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) return {0, {}, "zstd: out of memory"};
    // The window spans the old content and the new one, so that a match anywhere in the old
    // content stays within reach to the end of the new.
    const std::uint64_t span = base->size() + content->size();
    setCommonParameters(context.get(), span);
    // setCommonParameters leaves small spans alone, so the window is set here: 3 MiB old plus 3
    // MiB new give 23, a window of 8 MiB.
    if (span <= kLongFrom) ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLogFor(span));
    // An empty old content sets no prefix, and checkDecodes skips it likewise, so the patch is
    // then an ordinary compressed frame.
    if (!base->empty()) ZSTD_CCtx_refPrefix(context.get(), base->data(), base->size());
    // ZSTD_compressBound is the worst case for one pass, so even incompressible content fits.
    std::vector<char> patch(ZSTD_compressBound(content->size()));
    std::size_t written = ZSTD_compress2(context.get(), patch.data(), patch.size(), content->data(), content->size());
    if (ZSTD_isError(written)) return {0, {}, zstdProblem(written, source)};
    {
        File out(std::fopen(target.string().c_str(), "wb"));
        if (!out) return {0, {}, systemError("open", target)};
        problem = writeAll(out.get(), patch.data(), written, target);
        if (problem.empty() && std::fclose(out.release()) != 0) problem = systemError("close", target);
    }
    if (!problem.empty()) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return {0, {}, problem};
    }
    return finishVariant(target, *base, size, hash, source);
}
