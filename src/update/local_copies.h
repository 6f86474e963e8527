// Copies of a release on a USB stick or a share, named by the first lines of bin/host.ini and
// looked into before the network. A copy is a directory as `upd-manifest --bundle` writes it:
//
//   /media/usb/game/upd-manifest.txt            the release's entry point, as published
//   /media/usb/game/upd-manifest.txt.minisig
//   /media/usb/game/upd-objects/93/93becc6e...  each file under the name of its BLAKE2b-256
//
// A file whose signed hash names an object a copy holds comes from there, read by path through the
// file layer, and is judged like any other (size, hash); the rest comes from the network. A copy's
// manifest counts like the network's: the newest verified one serves the run. One per run; update
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/transfer_sink.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"

class LocalCopies {
public:
    // Keeps those of `dirs` (each ending in its separator) that are directories now; each one that
    // is not (a stick not plugged in, a share not mounted) is one line, "downloadThread: the local
    // copy <dir> is not there; going on without it", not an error of the run. Looks through `files`.
    LocalCopies(const std::vector<std::string>& dirs, platform::FileLayer& files);

    // The copies that are there, in the order bin/host.ini names them.
    const std::vector<std::string>& present() const { return present_; }
    bool empty() const { return present_.empty(); }
    struct Object {
        std::string dir;   // the copy, as present() names it
        std::string path;  // the object's file in it
    };
    // The object of `hash` in the first copy that holds one of exactly `size` bytes; nothing when
    // none does. A copy's object of another size is not its file: it is passed over.
    std::optional<Object> objectOf(const FileDigest& hash, std::uint64_t size) const;

private:
    platform::FileLayer& files_;
    std::vector<std::string> present_;
};

// The entry point a copy holds: the manifest and its signature, each whole.
struct LocalManifest {
    std::string url;  // where the manifest lies, for the log and the kept copy
    const char* name = MANIFEST_NAME;  // the entry point it is, which its signature names
    std::string text;
    std::string signature;
    std::string problem;  // "" or why the copy holds none that can be read
};

// Reads the entry point of the copy `dir`: the one place that names its files, each read whole
// up to the limits a fetched one has. A missing signature is a problem when `signatureNeeded`.
LocalManifest readLocalManifest(const std::string& dir, platform::FileLayer& files, bool signatureNeeded);

// Reads the file `path` whole into `sink` block by block, seeing `stop` between blocks. "" once
// every byte was handed over (the sink then judges them), else why not: "cannot open ...: ...",
// "cannot read ...: ...", or the sink's refusal. A stop gives "".
std::string readIntoSink(platform::FileLayer& files, const std::string& path, TransferSink& sink,
                         const StopFlag& stop);
