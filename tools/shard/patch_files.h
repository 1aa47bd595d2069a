// The patch side: a manifest of the files directly inside the patch folder, and the files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_routes.h"

#include "base/error.h"
#include "patcher/manifest.h"

// Names that stay inside the folder and survive a trip through a URL path and a C string.
bool isServableName(const std::string& name);

// The manifest as the manifest route serves it. One object per content: a caller may keep what
// it made of one (a signature) for as long as it is handed the same object again.
struct ServedManifest {
  std::string text;
};

// The manifest that the manifest route serves for root now. Built when the folder's listing
// (names, sizes, times, identities) differs from the one it was last built from, or after
// forgetManifests; otherwise the last one, for the cost of listing the folder.
Result<std::shared_ptr<const ServedManifest>> currentManifest(const std::string& root);

// What the manifest route serves for root: the exact bytes of a manifest that publish wrote into
// the folder (root/manifest.json, a regular file), so that the signature publish wrote beside it
// still covers them; otherwise the manifest built from the folder (currentManifest). A published
// manifest is read again whenever its file's identity changes.
Result<std::shared_ptr<const ServedManifest>> servedManifest(const std::string& root);

// Forgets the manifest and every remembered digest (the service's answer to SIGHUP), for a
// change that the file times do not show.
void forgetManifests();

// corruptNames are served with their first byte inverted while the manifest keeps the true
// digest, so a client's digest check can be seen to fail.
void addPatchRoutes(HttpRoutes& server, const std::string& root,
                    const std::set<std::string>& corruptNames);
