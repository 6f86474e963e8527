#include "app/version_text.h"

#include <SDL.h>
#include <curl/curl.h>
#include <sodium.h>
#include <zstd.h>

#include "trust/signature.h"

#ifndef UPD_VERSION
#define UPD_VERSION "unknown"
#endif

std::string versionText(const std::string& publisherKey) {
    std::string text = "upd " UPD_VERSION "\n";
    if (publisherKey.empty()) {
        text += "publisher key: none (nothing is verified)\n";
    } else {
        std::string id = minisignKeyId(publisherKey);
        text += "publisher key: " + (id.empty() ? std::string("unreadable") : id) + "\n";
    }
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    text += "libcurl " + std::string(curl->version);
    if (curl->ssl_version != nullptr) text += " (" + std::string(curl->ssl_version) + ")";
    text += "\n";
    const SDL_version* sdl = SDL_Linked_Version();
    text += "SDL " + std::to_string(sdl->major) + "." + std::to_string(sdl->minor) + "." + std::to_string(sdl->patch) +
            "\n";
    text += "libsodium " + std::string(sodium_version_string()) + "\n";
    text += "zstd " + std::string(ZSTD_versionString()) + "\n";
    return text;
}
