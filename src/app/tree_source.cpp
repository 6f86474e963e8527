#include "app/tree_source.h"

#include <cctype>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "source/ftp/ftp_source.h"
#include "source/http/http_source.h"

namespace {

bool hasScheme(const std::string& url, const char* scheme) {
    std::size_t i = 0;
    for (; scheme[i] != '\0'; ++i) {
        if (i >= url.size() || std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return url.compare(i, 3, "://") == 0;
}

}  // namespace

bool isHttpUrl(const std::string& url) {
    return hasScheme(url, "http") || hasScheme(url, "https");
}

std::unique_ptr<SourceFactory> makeSources(const std::string& baseUrl) {
    if (isHttpUrl(baseUrl)) {
        auto sources = std::make_unique<HttpSources>();
        if (!sources->ok()) return nullptr;
        return sources;
    }
    auto sources = std::make_unique<FtpSources>();
    if (!sources->ok()) return nullptr;
    return sources;
}

void configureTree(RunConfig& config, const std::string& base, const std::vector<std::string>& mirrors) {
    config.baseUrl = base;
    config.mirrors.clear();
    const bool http = isHttpUrl(base);
    const bool keyed = !config.publisherKey.empty();
    config.unsignedTree = UnsignedTree::Listings;
    if (http) config.unsignedTree = hasScheme(base, "https") ? UnsignedTree::UnsignedManifest : UnsignedTree::Refused;
    for (const std::string& mirror : mirrors) {
        if (isHttpUrl(mirror) != http) {
            logStep(step::startUp, "mirror " + maskUrl(mirror) + " left out: the first URL's protocol serves the run");
        } else if (http && !keyed && !hasScheme(mirror, "https")) {
            logStep(step::startUp,
                    "mirror " + maskUrl(mirror) + " left out: without a publisher key only https:// is taken");
        } else {
            config.mirrors.push_back(mirror);
        }
    }
}
