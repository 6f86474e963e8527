/*
 * Decodes zstd data that arrives in pieces of any size and hands the output to a callback, from a
 * block of its own or straight from memory the caller gave through decodeInto. feed opens a frame
 * only when input for it is there, so frames laid end to end decode as one stream. An error or a
 * refusal by the callback sticks: every later feed fails until restart.
 */
#include "update/zstd_stream.h"

// ZSTD_d_stableOutBuffer, in the library since 1.4.4, is still named by its experimental interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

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

// A decoder that could not be made is reported by the first startFrame, since nothing is returned
// here.
ZstdStream::ZstdStream(std::string_view prefix) : context_(std::make_unique<Context>()), prefix_(prefix) {
    context_->dctx = ZSTD_createDCtx();
    context_->block.resize(ZSTD_DStreamOutSize());
}

ZstdStream::~ZstdStream() {
    ZSTD_freeDCtx(context_->dctx);
}

std::string ZstdStream::startFrame() {
    ZSTD_DCtx* dctx = context_->dctx;
    if (dctx == nullptr) return "bad data: the decoder could not be made";
    // Drops whatever a frame broken off by restart left in the decoder; parameters can be set only
    // between frames.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::size_t result = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
    if (!ZSTD_isError(result) && out_ != nullptr) result = ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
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
        // Into the caller's memory the buffer is the same on every call, as the decoder checks,
        // and only its position moves.
        ZSTD_outBuffer output = out_ != nullptr ? ZSTD_outBuffer{out_, outSize_, outPos_}
                                                : ZSTD_outBuffer{context_->block.data(), context_->block.size(), 0};
        // In the caller's memory earlier output comes first: with outPos_ at 100 and 60 new bytes,
        // the callback gets 60 bytes from offset 100.
        const std::size_t from = output.pos;
        std::size_t result = ZSTD_decompressStream(context_->dctx, &output, &in);
        if (ZSTD_isError(result)) {
            failed_ = true;
            // An error met with the caller's memory exactly full counts as overflow too, whatever
            // code the library gave.
            overflowed_ = out_ != nullptr &&
                          (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall || output.pos == outSize_);
            return zstdFault(result);
        }
        if (out_ != nullptr) outPos_ = output.pos;
        if (output.pos > from) {
            const char* made = static_cast<const char*>(output.dst) + from;
            std::string refused = out(made, output.pos - from);
            if (!refused.empty()) {
                failed_ = true;
                outputRefused_ = true;
                return refused;
            }
        }
        // Zero: the frame is decoded and all of its output handed over.
        if (result == 0) {
            // The next input byte, in this call or a later one, opens a new frame.
            inFrame_ = false;
            ++framesEnded_;
        }
    }
    return "";
}

// Leaves the decoder itself to startFrame's reset, and keeps the caller's memory, which is then
// written from its beginning again.
void ZstdStream::restart() {
    inFrame_ = false;
    failed_ = false;
    outputRefused_ = false;
    overflowed_ = false;
    framesEnded_ = 0;
    outPos_ = 0;
}

std::size_t ZstdStream::memoryBytes() const {
    return ZSTD_sizeof_DCtx(context_->dctx) + context_->block.capacity();
}

void ZstdStream::decodeInto(char* out, std::size_t size) {
    out_ = out;
    outSize_ = size;
    outPos_ = 0;
}
