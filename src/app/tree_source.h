// Which source a base URL's scheme asks for, and what a run makes of the tree there: part of the
// composition root, shared with the tests so that they run what the program runs. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "source/source.h"
#include "update/run.h"

// Whether `url` begins with http:// or https:// (in any case).
bool isHttpUrl(const std::string& url);

// The sources for the tree at `baseUrl`: HTTP(S) for an http:// or https:// URL, FTP(S) for any
// other (whose transport refuses what it does not speak). Null when libcurl does not start.
std::unique_ptr<SourceFactory> makeSources(const std::string& baseUrl);

// Fills in `config` for the base URL `base`, its mirrors and the key (already in `config`):
// over HTTP the tree is always the manifest, taken unsigned over https:// when the build has no
// key and refused over http://. A mirror of another protocol than `base`, or one over http://
// that a build without a key would have to trust, is left out, each with a log line.
void configureTree(RunConfig& config, const std::string& base, const std::vector<std::string>& mirrors);
