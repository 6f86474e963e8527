// One run's HTTP source: the transfer pool over HTTP streams. A static HTTP host lists no
// directories, so the tree is the manifest at its top; this source only fetches files. Update
// thread.
#pragma once

#include <memory>
#include <string>

#include "source/http/http_connections.h"
#include "source/http/http_transport.h"
#include "source/source.h"

// The HTTP server's sources, one for each run, over connections that last from run to run.
class HttpSources : public SourceFactory {
public:
    // ok() says whether libcurl started.
    bool ok() const { return connections_.ok(); }
    std::unique_ptr<Source> open(const SourceConfig& config, const StopFlag& stop) override;
    void wake() override { connections_.wake(); }

private:
    HttpConnections connections_;
};

class HttpSource : public Source {
public:
    HttpSource(HttpConnections& connections, const SourceConfig& config, const StopFlag& stop);
    ~HttpSource() override;

    TransferPool& transfers() override { return pool_; }
    // Null: an HTTP server lists no directories; the manifest is the tree.
    DirectoryLister* lister() override { return nullptr; }

private:
    HttpTransport transport_;
    TransferPool pool_;
};
