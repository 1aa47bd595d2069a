// The manifest reply: decoding either fails with a reason or gives entries, and every name that
// the patcher would write stays directly inside the data folder in both path styles.
#include "base/path_rules.h"
#include "fuzz_support.h"
#include "patcher/patcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<manifest> decoded = decodeManifest(inputText(data, size));
  if (!decoded.ok()) {
    require(!decoded.error->message.empty(), "a refused manifest says why", inputText(data, size));
    return 0;
  }
  const struct {
    PathStyle style;
    const char* folder;
  } dataFolders[] = {{PathStyle::windows, "C:\\Games\\UO"}, {PathStyle::posix, "/srv/uo"}};
  for (const manifestEntry& entry : decoded.value.Files) {
    if (!isPatchableName(entry.Name)) continue;
    for (const auto& place : dataFolders) {
      const std::string local = joinPathWith(place.style, {place.folder, entry.Name});
      require(parentFolder(local, place.style) == place.folder,
              "a patchable name stays directly inside the data folder", entry.Name);
    }
  }
  return 0;
}
