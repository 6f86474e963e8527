#include "source/ftp/shared_ca_store.h"

#include <cstring>

#include "source/ca_bundle.h"

#if defined(UPD_OPENSSL_CA_STORE)
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace {

#if defined(UPD_OPENSSL_CA_STORE)

// libcurl's OpenSSL is the one linked here only when libcurl says so.
bool libcurlUsesOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

// The store libcurl would have made for `handle`: the PEM file, or the built-in bundle and
// directory; with the checks libcurl sets on its own (a trusted certificate ends the chain).
X509_STORE* readStore(CURL* handle, const std::string& caFile, const std::string& addedCaFile) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool loaded = false;
    if (!caFile.empty()) {
        loaded = X509_STORE_load_locations(store, caFile.c_str(), nullptr) == 1;
    } else {
        char* bundle = nullptr;
        char* directory = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory);
        // A hashed directory is looked up certificate by certificate as handshakes need them, and
        // holds every certificate of the bundle: the bundle is then not parsed at all.
        const bool hashed = directory != nullptr && isHashedCaDirectory(directory);
        if (bundle != nullptr && !hashed) loaded = X509_STORE_load_locations(store, bundle, nullptr) == 1;
        if (directory != nullptr) loaded = X509_STORE_load_locations(store, nullptr, directory) == 1 || loaded;
    }
    // Besides, never instead: a company's CA added here leaves the public ones trusted.
    if (loaded && !addedCaFile.empty()) loaded = X509_STORE_load_locations(store, addedCaFile.c_str(), nullptr) == 1;
    if (!loaded) {
        X509_STORE_free(store);
        return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// libcurl's SSL context function: the connection's context takes a reference to the store.
CURLcode useStore(CURL*, void* context, void* store) {
    auto* shared = static_cast<X509_STORE*>(store);
    if (X509_STORE_up_ref(shared) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), shared);
    return CURLE_OK;
}

#endif

}  // namespace

SharedCaStore::~SharedCaStore() {
#if defined(UPD_OPENSSL_CA_STORE)
    if (store_ != nullptr) X509_STORE_free(static_cast<X509_STORE*>(store_));
#endif
}

bool SharedCaStore::apply(CURL* handle, const std::string& caFile, const std::string& addedCaFile) {
#if defined(UPD_OPENSSL_CA_STORE)
    if (!tried_) {
        tried_ = true;
        if (libcurlUsesOpenSsl()) store_ = readStore(handle, caFile, addedCaFile);
    }
    if (store_ == nullptr) return false;
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useStore) != CURLE_OK) return false;
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store_);
    // Nothing for libcurl to read: the store the context function hands over is the whole trust.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return true;
#else
    (void)handle;
    (void)caFile;
    (void)addedCaFile;
    return false;
#endif
}

const std::string& SharedCaStore::combinedPem(CURL* handle, const std::string& caFile, const std::string& addedCaFile) {
    if (!combinedRead_) {
        combinedRead_ = true;
        std::string base = caFile;
        if (base.empty()) {
            char* builtIn = nullptr;
            curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtIn);
            if (builtIn != nullptr) base = builtIn;
        }
        // What cannot be read is left out; the handshake then says which server it refused.
        combined_ = combineCas(base, addedCaFile).pem;
    }
    return combined_;
}
