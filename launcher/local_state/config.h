// The launcher's settings, kept in "emberholt.json" beside the executable.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

struct Config {
  std::string Server;
  std::int64_t GamePort = 0;
  std::int64_t APIPort = 0;
  std::string UOPath;
  std::string ClassicUOPath;
  std::string Account;
  bool English = false;
};

bool operator==(const Config& a, const Config& b);

// The configuration's file beside the executable, and the older name read when that is missing
// and never written.
inline constexpr std::string_view configFileName = "emberholt.json";
inline constexpr std::string_view olderConfigFileName = "sundermere.json";

extern Config cfg;
extern std::string cfgPath;
// Server addresses that are no longer in service; a configuration naming one gets the default.
extern const std::set<std::string> retiredHosts;

// The folder of the running executable, or "." when its path is not available.
std::string exeDir();

// The settings with every built-in default in place.
Config defaultConfig();

// Applies the members of a JSON document on top of config; a document that is not well-formed or
// not an object changes nothing, and a member of the wrong type leaves its field alone.
void decodeConfig(std::string_view document, Config& config);

// Replaces an empty or retired server and zero ports by the defaults.
void applyConfigDefaults(Config& config);

// The nine-line file: seven members in field order, two blanks of indent, no final line break.
std::string encodeConfig(const Config& config);

// Sets cfgPath and fills cfg from the primary file, else the older one, else the defaults.
void loadConfig();

// Writes cfg to cfgPath; a failure is silent.
void saveConfig();
