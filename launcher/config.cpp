/*
 * Keeps the process-wide configuration in cfg and the path of its file in cfgPath. loadConfig
 * starts from the built-in defaults, reads the primary file beside the executable, or the second
 * name when that cannot be read, lays the decoded members over the defaults, and then fills in any
 * value left empty or zero. saveConfig writes cfg back to cfgPath, which only loadConfig sets, so
 * loadConfig has to run first.
 */
#include "config.h"

#include "json_document.h"
#include "platform/files.h"

#ifndef EMBERHOLT_DEFAULT_SERVER
#error "the build sets EMBERHOLT_DEFAULT_SERVER"
#endif

Config cfg;
std::string cfgPath;
// applyConfigDefaults replaces a configured server that equals one of these hosts with the
// built-in default.
const std::set<std::string> retiredHosts = {EMBERHOLT_RETIRED_LAN_HOST, EMBERHOLT_RETIRED_DNS_HOST};
namespace {

// The host built into this launcher (a build setting), used when none is configured.
constexpr std::string_view defaultServerHost = EMBERHOLT_DEFAULT_SERVER;

constexpr std::string_view primaryFileName = "emberholt.json";
constexpr std::string_view olderFileName = "sundermere.json";

}  // namespace

// Compares the same seven fields that encodeConfig writes.
bool operator==(const Config& a, const Config& b) {
  return a.Server == b.Server && a.GamePort == b.GamePort && a.APIPort == b.APIPort &&
         a.UOPath == b.UOPath && a.ClassicUOPath == b.ClassicUOPath && a.Account == b.Account &&
         a.English == b.English;
}

std::string exeDir() {
  const Result<std::string> path = executablePath();
  // Without the executable's path, the files are looked for in the current folder.
  if (!path.ok()) return ".";
  return parentFolder(path.value, platformPathStyle);
}

Config defaultConfig() {
  Config config;
  config.Server = std::string(defaultServerHost);
  config.GamePort = defaultGamePort;
  config.APIPort = defaultAPIPort;
  return config;
}

void decodeConfig(std::string_view document, Config& config) {
  const Result<JsonValue> parsed = parseJsonDocument(document);
  // A document that does not parse leaves the configuration as it was, which is the defaults when
  // called from loadConfig.
  if (!parsed.ok()) return;
  // The field index is the position of the name in this list, so the names and the case numbers
  // have to stay in the same order.
  forEachRecordMember(
      parsed.value,
      {"server", "game_port", "api_port", "uo_path", "classicuo_path", "account", "english"},
      [&](size_t field, const JsonValue& value) {
        switch (field) {
          case 0:
            readText(value, config.Server);
            break;
          case 1:
            readInt64(value, config.GamePort);
            break;
          case 2:
            readInt64(value, config.APIPort);
            break;
          case 3:
            readText(value, config.UOPath);
            break;
          case 4:
            readText(value, config.ClassicUOPath);
            break;
          case 5:
            readText(value, config.Account);
            break;
          case 6:
            readBool(value, config.English);
            break;
        }
      });
}

void applyConfigDefaults(Config& config) {
  if (config.Server.empty() || retiredHosts.count(config.Server) > 0) {
    config.Server = std::string(defaultServerHost);
  }
  // A zero port, whether written in the file or left by the decoder, falls back to the default.
  if (config.GamePort == 0) config.GamePort = defaultGamePort;
  if (config.APIPort == 0) config.APIPort = defaultAPIPort;
}

std::string encodeConfig(const Config& config) {
  JsonValue record = JsonValue::object();
  record["server"] = config.Server;
  record["game_port"] = config.GamePort;
  record["api_port"] = config.APIPort;
  record["uo_path"] = config.UOPath;
  record["classicuo_path"] = config.ClassicUOPath;
  record["account"] = config.Account;
  record["english"] = config.English;
  return writeJsonRecordIndented(record);
}

void loadConfig() {
  const std::string folder = exeDir();
  cfgPath = joinPath({folder, primaryFileName});
  cfg = defaultConfig();
  Result<std::string> content = readWholeFile(cfgPath);
  // The second name is read only when the primary file cannot be read; cfgPath still names the
  // primary file, so a later save goes there.
  if (!content.ok()) content = readWholeFile(joinPath({folder, olderFileName}));
  if (content.ok()) decodeConfig(content.value, cfg);
  // Runs after decoding, so an empty server or a zero port taken from the file does not override
  // the defaults.
  applyConfigDefaults(cfg);
}

void saveConfig() {
  // The settings stay in cfg for this run; the player is not told that the file was not written.
  ignoreError(writeWholeFile(cfgPath, encodeConfig(cfg)));
}
