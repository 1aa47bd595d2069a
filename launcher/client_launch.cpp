#include "client_launch.h"

#include <string>
#include <vector>

#include "config.h"
#include "console.h"
#include "json_document.h"
#include "patcher.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shard_name.h"

namespace {

// The client version the shard serves; ClassicUO gets it in its settings and on its command line.
constexpr std::string_view clientVersion = "7.0.118.46";
constexpr std::string_view programName = "ClassicUO.exe";
constexpr std::string_view settingsName = "settings.json";

constexpr Message updateFailed{"Could not update the game files: ",
                               "Kunde inte uppdatera spelfilerna: "};
constexpr Message settingsFailed{"settings.json:", "settings.json:"};
constexpr Message startFailed{"Could not start ClassicUO: ", "Kunde inte starta ClassicUO: "};
constexpr Message gameStarting{"The game is starting - good luck in %s!\n",
                               "Spelet startar - lycka till i %s!\n"};

// The old file as a JSON object, kept as it was read; anything that is not a readable JSON object
// gives one without members.
JsonValue readSettings(const std::string& path) {
  const Result<std::string> content = readWholeFile(path);
  if (!content.ok()) return JsonValue::object();
  Result<JsonValue> document = parseJsonDocument(content.value);
  if (!document.ok() || !document.value.is_object()) return JsonValue::object();
  return std::move(document.value);
}

void setShardValues(JsonValue& settings) {
  setMember(settings, "ip", cfg.Server);
  setMember(settings, "port", cfg.GamePort);
  setMember(settings, "ultimaonlinedirectory", cfg.UOPath);
  setMember(settings, "clientversion", std::string(clientVersion));
  setMember(settings, "last_server_name", std::string(shardName));
  // An account made elsewhere stays in ClassicUO's own field until the launcher makes one.
  if (!cfg.Account.empty()) setMember(settings, "username", cfg.Account);
  setMember(settings, "encryption", 0);
  setMember(settings, "ignore_relay_ip", true);
}

// What follows the program on ClassicUO's command line: the shard, the data folder and the client
// version.
std::vector<std::string> classicUOArguments() {
  // clang-format off
  return {
      "-ip",            cfg.Server,
      "-port",          std::to_string(cfg.GamePort),
      "-uopath",        cfg.UOPath,
      "-clientversion", std::string(clientVersion),
      "-encryption",    "0",
  };
  // clang-format on
}

}  // namespace

Status writeClassicUOSettings() {
  const std::string path = joinPath({cfg.ClassicUOPath, settingsName});
  JsonValue settings = readSettings(path);
  setShardValues(settings);
  // The writer sorts the keys and lets the later of two equal ones win, at every level.
  return writeWholeFile(path, writeJsonIndented(settings));
}

void play() {
  if (const Status error = patch()) printLine(updateFailed, *error);
  if (const Status error = writeClassicUOSettings()) printLine(settingsFailed, *error);
  const std::string program = joinPath({cfg.ClassicUOPath, programName});
  // The folders go as the configuration holds them: ClassicUO gets the data folder unchanged.
  if (const Status error = startDetached(program, classicUOArguments(), cfg.ClassicUOPath)) {
    printLine(startFailed, *error);
    return;
  }
  printFormatted(gameStarting, shardName);
}
