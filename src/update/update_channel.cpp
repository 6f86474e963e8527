/*
 * Forwards notices, captions, flushes and discards to one process-wide channel, kept as a bare
 * pointer that is never deleted here; with none installed, each call does nothing.
 */
#include "update/update_channel.h"

namespace {
UpdateChannel* installed = nullptr;
}  // namespace

void setUpdateChannel(UpdateChannel* channel) {
    installed = channel;
}

void postNotice(int code, std::int64_t value) {
    if (installed != nullptr) installed->notice(code, value);
}

void postCaption(const std::string& text) {
    if (installed != nullptr) installed->caption(text);
}

void flushChannel() {
    if (installed != nullptr) installed->flush();
}

void discardChannel() {
    if (installed != nullptr) installed->discard();
}
