// Turns a zstd stream into the bytes it stands for as the stream arrives, piece by piece: a
// compressed copy of a file (one or more frames), or a patch made with `zstd --patch-from=OLD`,
// which is decoded with OLD's exact content as the prefix of every frame. Memory: the decoder's
// window, at most 2^ZSTD_WINDOW_LOG_MAX bytes (less for a smaller file, whose frame says its
// size), and one output block; the prefix is the caller's. Decoding into the caller's memory
// (decodeInto) the decoder keeps no window: what it refers back to is the output itself. One
// thread uses an object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The largest window a stream may ask for; the publisher makes its patches with at most
// `--long=27`. A stream asking for more fails rather than take more memory.
inline constexpr int ZSTD_WINDOW_LOG_MAX = 27;

class ZstdStream {
public:
    // Takes one piece of output; returns "" or why it cannot be taken, which fails the feed.
    using Output = std::function<std::string(const char* bytes, std::size_t count)>;

    // `prefix`: the old content a patch applies to, which the caller keeps unchanged for the
    // object's life; empty for a compressed copy.
    explicit ZstdStream(std::string_view prefix = {});
    ~ZstdStream();
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;

    // Decodes `count` more bytes of the stream, handing all the output they complete to `out`.
    // Returns "" or why not: the stream's fault ("bad data: " and zstd's reason) or the output's
    // refusal as `out` gave it (outputRefused() then says so). After a failure, only restart()
    // makes the object usable again.
    std::string feed(const char* bytes, std::size_t count, const Output& out);
    // Whether everything fed so far ends exactly at the end of a frame: false for an empty or a
    // cut stream.
    bool complete() const { return framesEnded_ > 0 && !inFrame_; }
    bool outputRefused() const { return outputRefused_; }
    // Forgets everything fed, for a stream fed again from its first byte.
    void restart();
    // From now on (and after a restart, again from its start) decodes into `out`, `size` bytes
    // that stay put and that nobody else writes while the object uses them: the output handed on
    // is then a part of `out`, each part after the one before. A stream that decodes to more
    // fails its feed with overflowed() set. Before the first feed.
    void decodeInto(char* out, std::size_t size);
    bool overflowed() const { return overflowed_; }
    // Bytes decoded into `out` so far.
    std::size_t decodedInto() const { return outPos_; }
    // What the decoder holds of memory of its own now, its window included.
    std::size_t memoryBytes() const;

private:
    std::string startFrame();

    struct Context;
    std::unique_ptr<Context> context_;
    std::string_view prefix_;
    bool inFrame_ = false;
    bool failed_ = false;
    bool outputRefused_ = false;
    bool overflowed_ = false;
    long framesEnded_ = 0;
    char* out_ = nullptr;
    std::size_t outSize_ = 0;
    std::size_t outPos_ = 0;
};
