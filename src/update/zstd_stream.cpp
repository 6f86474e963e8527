/*
 * Drives one zstd decoder over input cut at arbitrary points, passing the decoded bytes on through
 * a single reused block. feed() calls startFrame() only when input remains and no frame is open,
 * so frames laid end to end decode in turn, even within one call. Any failure sets failed_, and
 * feed() then refuses input until restart().
 */
#include "update/zstd_stream.h"

#include <zstd.h>

#include <vector>

struct ZstdStream::Context {
    ZSTD_DCtx* dctx = nullptr;
    std::vector<char> block;
};

namespace {

std::string zstdFault(std::size_t code) {
    return std::string("bad data: ") + ZSTD_getErrorName(code);
}

}  // namespace

ZstdStream::ZstdStream(std::string_view prefix) : context_(std::make_unique<Context>()), prefix_(prefix) {
    context_->dctx = ZSTD_createDCtx();
    context_->block.resize(ZSTD_DStreamOutSize());
}

ZstdStream::~ZstdStream() {
    ZSTD_freeDCtx(context_->dctx);
}

std::string ZstdStream::startFrame() {
    ZSTD_DCtx* dctx = context_->dctx;
    // The constructor cannot return an error, so a failed allocation is reported here, on the
    // first feed that carries bytes.
    if (dctx == nullptr) return "bad data: the decoder could not be made";
    // Abandons a frame left half decoded before a restart(); parameters and allocated memory stay.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::size_t result = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
    // A prefix serves one frame only, so each frame of a patch is given it again.
    if (!ZSTD_isError(result) && !prefix_.empty()) result = ZSTD_DCtx_refPrefix(dctx, prefix_.data(), prefix_.size());
    if (ZSTD_isError(result)) return zstdFault(result);
    inFrame_ = true;
    return "";
}

std::string ZstdStream::feed(const char* bytes, std::size_t count, const Output& out) {
    if (failed_) return "bad data: the stream failed before";
    ZSTD_inBuffer in{bytes, count, 0};
    while (in.pos < in.size) {
        if (!inFrame_) {
            std::string error = startFrame();
            if (!error.empty()) {
                failed_ = true;
                return error;
            }
        }
        ZSTD_outBuffer output{context_->block.data(), context_->block.size(), 0};
        std::size_t result = ZSTD_decompressStream(context_->dctx, &output, &in);
        if (ZSTD_isError(result)) {
            failed_ = true;
            return zstdFault(result);
        }
        if (output.pos > 0) {
            std::string refused = out(context_->block.data(), output.pos);
            if (!refused.empty()) {
                failed_ = true;
                outputRefused_ = true;
                return refused;
            }
        }
        // Zero: the frame is decoded and all of its output handed over.
        if (result == 0) {
            // Input left over opens a new frame on the next turn; if none is left, complete() is
            // now true.
            inFrame_ = false;
            ++framesEnded_;
        }
    }
    return "";
}

void ZstdStream::restart() {
    // The decoder keeps its old state for now: the cleared flag makes the next feed() go through
    // startFrame(), which resets it.
    inFrame_ = false;
    failed_ = false;
    outputRefused_ = false;
    framesEnded_ = 0;
}
