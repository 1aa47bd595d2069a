#include "local_state/config.h"

#include "local_state/atomic_file.h"
#include "platform/files.h"
#include "shared/json_document.h"

#ifndef EMBERHOLT_DEFAULT_SERVER
#error "the build sets EMBERHOLT_DEFAULT_SERVER"
#endif

Config cfg;
std::string cfgPath;
const std::set<std::string> retiredHosts = {EMBERHOLT_RETIRED_LAN_HOST, EMBERHOLT_RETIRED_DNS_HOST};
namespace {

// The host built into this launcher (a build setting), used when none is configured.
constexpr std::string_view defaultServerHost = EMBERHOLT_DEFAULT_SERVER;
// The ports built into this launcher (build settings), used when none or 0 is configured.
constexpr std::int64_t defaultGamePort = EMBERHOLT_DEFAULT_GAME_PORT;
constexpr std::int64_t defaultAPIPort = EMBERHOLT_DEFAULT_API_PORT;

// The fields in the order of the written file. A member of the wrong type leaves its field as it
// was, while the others still apply.
constexpr RecordField<Config> configFields[] = {
    memberLeavingWrongType<&Config::Server>("server"),
    memberLeavingWrongType<&Config::GamePort>("game_port"),
    memberLeavingWrongType<&Config::APIPort>("api_port"),
    memberLeavingWrongType<&Config::UOPath>("uo_path"),
    memberLeavingWrongType<&Config::ClassicUOPath>("classicuo_path"),
    memberLeavingWrongType<&Config::Account>("account"),
    memberLeavingWrongType<&Config::English>("english"),
};

}  // namespace

bool operator==(const Config& a, const Config& b) {
  return sameFields(configFields, a, b);
}

std::string exeDir() {
  const Result<std::string> path = executablePath();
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
  if (!parsed.ok()) return;
  // No field refuses a value, so the decoding always goes through to the last member.
  ignoreError(decodeRecord(parsed.value, configFields, config));
}

void applyConfigDefaults(Config& config) {
  if (config.Server.empty() || retiredHosts.count(config.Server) > 0) {
    config.Server = std::string(defaultServerHost);
  }
  if (config.GamePort == 0) config.GamePort = defaultGamePort;
  if (config.APIPort == 0) config.APIPort = defaultAPIPort;
}

std::string encodeConfig(const Config& config) {
  return writeJsonRecordIndented(encodeFields(configFields, config));
}

void loadConfig() {
  const std::string folder = exeDir();
  cfgPath = joinPath({folder, configFileName});
  cfg = defaultConfig();
  Result<std::string> content = readWholeFile(cfgPath);
  if (!content.ok()) content = readWholeFile(joinPath({folder, olderConfigFileName}));
  if (content.ok()) decodeConfig(content.value, cfg);
  applyConfigDefaults(cfg);
}

void saveConfig() {
  // The settings stay in cfg for this run; the player is not told that the file was not written.
  ignoreError(writeFileAtomically(cfgPath, encodeConfig(cfg)));
}
