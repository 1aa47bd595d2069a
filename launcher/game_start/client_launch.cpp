#include "game_start/client_launch.h"

#include <optional>
#include <string>
#include <vector>

#include "dialogue/console.h"
#include "local_state/atomic_file.h"
#include "local_state/config.h"
#include "patcher/patcher.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shared/json_document.h"
#include "shared/shard_name.h"

namespace {

// The client version the shard serves; ClassicUO gets it in its settings and on its command line.
constexpr std::string_view clientVersion = "7.0.118.46";
constexpr std::string_view programName = "ClassicUO.exe";
constexpr std::string_view settingsName = "settings.json";
// Where a settings file that does not decode is kept before a new one is written.
constexpr std::string_view keptAsideSuffix = ".bak";
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

constexpr Message updateFailed{"Could not update the game files: ",
                               "Kunde inte uppdatera spelfilerna: "};
constexpr Message settingsFailed{"settings.json:", "settings.json:"};
constexpr Message startFailed{"Could not start ClassicUO: ", "Kunde inte starta ClassicUO: "};
constexpr Message gameStarting{"The game is starting - good luck in %s!\n",
                               "Spelet startar - lycka till i %s!\n"};

struct OldSettings {
  JsonValue members = JsonValue::object();  // the file as a JSON object, kept as it was read
  // The file's bytes when they hold something that is not a JSON object: the merge starts from
  // nothing then, and would lose them.
  std::optional<std::string> undecodable;
};

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A file that is there but cannot be read is an error: a new one written over it would lose it.
Result<OldSettings> readSettings(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content.ok() && content.error->kind == ErrorKind::notFound) return OldSettings{};
  if (!content.ok()) return content.error;
  std::string_view text = content.value;
  // Editors write the mark, and ClassicUO reads such files; the new file goes without it.
  if (text.substr(0, byteOrderMark.size()) == byteOrderMark) {
    text.remove_prefix(byteOrderMark.size());
  }
  Result<JsonValue> document = parseJsonDocument(text);
  if (document.ok() && document.value.is_object()) {
    return OldSettings{std::move(document.value), std::nullopt};
  }
  // Nothing is lost of a file that holds no value, or null.
  if ((document.ok() && document.value.is_null()) || isBlank(text)) return OldSettings{};
  return OldSettings{JsonValue::object(), std::move(content.value)};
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
  Result<OldSettings> read = readSettings(path);
  if (!read.ok()) return read.error;
  OldSettings& old = read.value;
  if (old.undecodable) {
    const std::string aside = path + std::string(keptAsideSuffix);
    if (Status error = writeFileAtomically(aside, *old.undecodable); !error.ok()) return error;
  }
  setShardValues(old.members);
  // The writer sorts the keys and lets the later of two equal ones win, at every level.
  return writeFileAtomically(path, writeJsonIndented(old.members));
}

void play() {
  if (const Status error = patch(FileCheck::remembered); !error.ok()) {
    printLine(updateFailed, *error);
  }
  if (const Status error = writeClassicUOSettings(); !error.ok()) printLine(settingsFailed, *error);
  const std::string program = joinPath({cfg.ClassicUOPath, programName});
  // The folders go as the configuration holds them: ClassicUO gets the data folder unchanged.
  if (const Status error = startDetached(program, classicUOArguments(), cfg.ClassicUOPath);
      !error.ok()) {
    printLine(startFailed, *error);
    return;
  }
  printFormatted(gameStarting, shardName);
}
