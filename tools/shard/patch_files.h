// The patch side: a manifest of the files directly inside the patch folder, and the files.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http_routes.h"

#include "base/error.h"

// A control file of block-delta updates as the manifest lists it.
struct DeltaEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  std::vector<DeltaEntry> deltas;  // "Deltas", the coarse level first; left out when empty
};

// Names that stay inside the folder and survive a trip through a URL path and a C string.
bool isServableName(const std::string& name);

// Regular files directly in root, sorted by name, without what publishing writes beside them;
// digests are reused while size, times and inode stay the same, so a repeated request over a
// large folder costs only the stat calls.
Result<std::vector<ManifestEntry>> readManifest(const std::string& root);

std::string manifestJSON(const std::vector<ManifestEntry>& entries);

// The manifest as the manifest route serves it. One object per content: a caller may keep what
// it made of one (a signature) for as long as it is handed the same object again.
struct ServedManifest {
  std::string text;
};

// The manifest that the manifest route serves for root now. Built when the folder's listing
// (names, sizes, times, identities) differs from the one it was last built from, or after
// forgetManifests; otherwise the last one, for the cost of listing the folder.
Result<std::shared_ptr<const ServedManifest>> currentManifest(const std::string& root);

// Forgets the manifest and every remembered digest (the service's answer to SIGHUP), for a
// change that the file times do not show.
void forgetManifests();

// corruptNames are served with their first byte inverted while the manifest keeps the true
// digest, so a client's digest check can be seen to fail.
void addPatchRoutes(HttpRoutes& server, const std::string& root,
                    const std::set<std::string>& corruptNames);
