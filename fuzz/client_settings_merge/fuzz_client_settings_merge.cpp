// ClassicUO's settings file merged with the shard's values: the merge never fails on what the
// file held, always writes a JSON object with the shard's host in it, and merging the written
// file again changes nothing.
#include <fstream>
#include <sstream>

#include "fuzz_support.h"
#include "game_start/client_launch.h"
#include "local_state/config.h"
#include "platform/files.h"
#include "shared/json_document.h"

namespace {

std::string settingsPath;

// The target's own file traffic goes through the standard library: the launcher's reads zero a
// buffer of a megabyte each, which would cost this target most of its speed under the sanitizer.
std::string mergedSettings(std::string_view old) {
  std::ofstream(settingsPath, std::ios::binary | std::ios::trunc) << old;
  if (Status error = writeClassicUOSettings(); !error.ok()) {
    propertyBroken("the merge writes its file", error->message);
  }
  std::ostringstream merged;
  merged << std::ifstream(settingsPath, std::ios::binary).rdbuf();
  return merged.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cfg = defaultConfig();
  cfg.Server = "shard.test";
  cfg.UOPath = "C:\\Games\\UO";
  cfg.ClassicUOPath = scratchFolder("classicuo");
  cfg.Account = "Aldric";
  settingsPath = joinPath({cfg.ClassicUOPath, "settings.json"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string merged = mergedSettings(inputText(data, size));
  const Result<JsonValue> parsed = parseJsonDocument(merged);
  require(parsed.ok() && parsed.value.is_object(), "the merged file is a JSON object", merged);
  const auto ip = parsed.value.find("ip");
  std::string host;
  require(ip != parsed.value.end() && readValue(*ip, host) && host == cfg.Server,
          "the merged file names the shard's host", merged);
  require(mergedSettings(merged) == merged, "merging the merged file again changes nothing",
          merged);
  return 0;
}
