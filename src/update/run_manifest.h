// The signed manifest that binds a run. A build with a publisher key fetches and checks it before
// the survey and writes nothing without it; under it the passes walk only what it holds, and each
// download must be exactly what it records. A build without a key has none. One per run; update
// thread.
#pragma once

#include <optional>
#include <string>

#include "trust/manifest.h"

class RunManifest {
public:
    // Takes a verified manifest, its text and its signature for the run.
    void use(Manifest manifest, std::string text, std::string signature);

    // The manifest's record of the file `name` in the directory `path` ("" or "a/b/"); null
    // without a manifest or when it does not hold that file.
    const ManifestFile* signedFile(const std::string& path, const std::string& name) const;

    const std::optional<Manifest>& manifest() const { return manifest_; }
    const std::string& text() const { return text_; }
    const std::string& signature() const { return signature_; }

private:
    std::string text_;
    std::string signature_;
    std::optional<Manifest> manifest_;
};
