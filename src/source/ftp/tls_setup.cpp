#include "source/ftp/tls_setup.h"

#include <cctype>
#include <string_view>

namespace {

constexpr std::string_view kExplicitTls = "ftpes://";
constexpr std::string_view kImplicitTls = "ftps://";

// Schemes are case-insensitive, as libcurl reads them.
bool hasScheme(const std::string& url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

// The handle outlives a run, so a CA file once set must be undone, not only left unset; and so
// must a store of an earlier run, which is gone. CAs added to the others come as one text, since
// libcurl takes a CA file only in place of its own.
void trustCaFile(CURL* handle, const std::string& caFile, const std::string& addedCaFile, SharedCaStore& cas) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
    char* builtInDirectory = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &builtInDirectory);
    curl_easy_setopt(handle, CURLOPT_CAPATH, builtInDirectory);
    if (!addedCaFile.empty()) {
        const std::string& pem = cas.combinedPem(handle, caFile, addedCaFile);
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        return;
    }
    if (!caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        return;
    }
    char* builtIn = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtIn);
    curl_easy_setopt(handle, CURLOPT_CAINFO, builtIn);
}

}  // namespace

std::string applyTlsOptions(CURL* handle, const std::string& url, const std::string& caFile,
                            const std::string& addedCaFile, SharedCaStore& cas) {
    bool explicitTls = hasScheme(url, kExplicitTls);
    bool tls = explicitTls || hasScheme(url, kImplicitTls);
    // CURLUSESSL_ALL fails the transfer rather than carry on in clear text when the server
    // offers no TLS, on the control connection and on every data connection.
    curl_easy_setopt(handle, CURLOPT_USE_SSL, tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
    // "AUTH TLS" is the command of the FTP-over-TLS standard; libcurl tries "AUTH SSL" first
    // unless told.
    curl_easy_setopt(handle, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    // libcurl's defaults, set again on every transfer so that nothing set on the long-lived
    // handle before can have loosened them.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Servers such as vsftpd (require_ssl_reuse) refuse a data connection that does not resume
    // the control connection's TLS session; the cache is what lets libcurl resume it.
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    // Clear text trusts no CA, so the added ones are not read for it.
    if (!tls || !cas.apply(handle, caFile, addedCaFile)) trustCaFile(handle, caFile, tls ? addedCaFile : "", cas);
    if (explicitTls) return "ftp://" + url.substr(kExplicitTls.size());
    return url;
}

bool isTlsUrl(const std::string& url) {
    return hasScheme(url, kExplicitTls) || hasScheme(url, kImplicitTls);
}
