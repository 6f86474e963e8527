// The signed manifest that binds a run. A build with a publisher key fetches and checks it before
// the survey and writes nothing without it; under it the passes walk only what it holds, and each
// download must be exactly what it records. A build without a key has none. One per run; update
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "source/transfer_sink.h"
#include "trust/manifest.h"

class RunManifest {
public:
    // Takes a verified manifest, its text and its signature for the run.
    void use(Manifest manifest, std::string text, std::string signature);
    // Where the manifest came from, the validator its server sent along (none: empty) and when it
    // last came whole (seconds since 1970, UTC), kept with it after a run without errors.
    void cameFrom(std::string url, CopyValidator validator, std::int64_t fetchedAt);
    const std::string& url() const { return url_; }
    const CopyValidator& validator() const { return validator_; }
    std::int64_t fetchedAt() const { return fetchedAt_; }

    // The manifest's record of the file `name` in the directory `path` ("" or "a/b/"); null
    // without a manifest or when it does not hold that file.
    const ManifestFile* signedFile(const std::string& path, const std::string& name) const;

    const std::optional<Manifest>& manifest() const { return manifest_; }
    // Marks every file whose mode the manifest does not record as plain (not executable).
    void takeUnrecordedModesAsPlain();
    const std::string& text() const { return text_; }
    const std::string& signature() const { return signature_; }

private:
    std::string text_;
    std::string signature_;
    std::string url_;
    CopyValidator validator_;
    std::int64_t fetchedAt_ = 0;
    std::optional<Manifest> manifest_;
};
