// The manifest reply: decoding either fails with a reason or gives entries, and every name that
// the patcher would write stays directly inside the data folder in both path styles. The scanner
// of the published layout and the reader of JSON events agree on every body: with a blank after
// its first brace, which changes nothing for JSON, a body goes to the reader alone. No two kept
// names differ only in letter case.
#include <set>
#include <string>

#include "base/path_rules.h"
#include "fuzz_support.h"
#include "patcher/patcher.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = inputText(data, size);
  const Result<manifest> decoded = decodeManifest(body);
  if (!body.empty() && body[0] == '{') {
    const Result<manifest> read = decodeManifest("{ " + std::string(body.substr(1)));
    require(read.ok() == decoded.ok(), "the scanner refuses what the reader refuses", body);
    require(!read.ok() || read.value == decoded.value, "the scanner reads what the reader reads",
            body);
  }
  if (!decoded.ok()) {
    require(!decoded.error->message.empty(), "a refused manifest says why", body);
    return 0;
  }
  const struct {
    PathStyle style;
    const char* folder;
  } dataFolders[] = {{PathStyle::windows, "C:\\Games\\UO"}, {PathStyle::posix, "/srv/uo"}};
  // No two kept names are one file's on Windows, however the names come in order.
  std::set<std::string> keys;
  for (const manifestEntry& entry : decoded.value.Files) {
    require(keys.insert(upperCaseFileName(entry.Name)).second,
            "no two kept names differ only in letter case", entry.Name);
  }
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
