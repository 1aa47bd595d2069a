// The patch side: a manifest of the files directly inside the patch folder, and the files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "http_routes.h"

#include "error.h"

struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// Names that stay inside the folder and survive a trip through a URL path and a C string.
bool isServableName(const std::string& name);

// Regular files directly in root, sorted by name, without what publishing writes beside them;
// digests are reused while size, mtime and inode stay the same, so a repeated request over a
// large folder costs only the stat calls.
Result<std::vector<ManifestEntry>> readManifest(const std::string& root);

std::string manifestJSON(const std::vector<ManifestEntry>& entries);

// The manifest that the manifest route serves for root now.
Result<std::string> currentManifest(const std::string& root);

// corruptNames are served with their first byte inverted while the manifest keeps the true
// digest, so a client's digest check can be seen to fail.
void addPatchRoutes(HttpRoutes& server, const std::string& root,
                    const std::set<std::string>& corruptNames);
