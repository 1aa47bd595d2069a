// Every JSON input from outside (configuration, manifest, ClassicUO's settings, registration
// reply) refuses documents nested deeper than 512 levels, however deep they go.
#include <gtest/gtest.h>

#include <functional>

#include "accounts/registration.h"
#include "game_start/client_launch.h"
#include "local_state/config.h"
#include "patcher/patcher.h"
#include "scratch_folder.h"
#include "shared/json_document.h"

namespace {

// A member value that brings its document to the given depth, objects and arrays taking turns
// beneath the document's own object.
std::string nestedValue(size_t documentDepth) {
  std::string opening;
  std::string closing;
  for (size_t level = 1; level < documentDepth; ++level) {
    opening += level % 2 ? "[" : "{\"k\":";
    closing += level % 2 ? "]" : "}";
  }
  return opening + "1" + std::string(closing.rbegin(), closing.rend());
}

bool configTakes(const std::string& nested) {
  Config config = defaultConfig();
  decodeConfig(R"({"extra":)" + nested + R"(,"server":"deep.test"})", config);
  return config.Server == "deep.test";
}

bool manifestTakes(const std::string& nested) {
  const Result<manifest> decoded =
      decodeManifest(R"({"extra":)" + nested + R"(,"files":[{"name":"a.mul"}]})");
  return decoded.ok() && decoded.value.Files.size() == 1;
}

bool registrationReplyTakes(const std::string& nested) {
  return readRegistrationReply(R"({"extra":)" + nested + R"(,"error":"name_taken"})").Error ==
         "name_taken";
}

// ClassicUO's own keys survive the merge only when the old file was read; what was written must
// read back.
bool clientSettingsTake(const std::string& nested) {
  const ScratchFolder client{"classicuo"};
  const Config saved = cfg;
  cfg = defaultConfig();
  cfg.ClassicUOPath = client.path();
  writeBytes(client.path("settings.json"), R"({"extra":)" + nested + R"(,"fps":60})");
  const Status error = writeClassicUOSettings();
  cfg = saved;
  const std::string written = readBytes(client.path("settings.json"));
  EXPECT_TRUE(error.ok());
  EXPECT_TRUE(parseJsonDocument(written).ok());
  return written.find("\"fps\": 60") != std::string::npos;
}

TEST(Nesting, EveryJsonInputRefusesMoreThan512Levels) {
  const struct {
    const char* name;
    std::function<bool(const std::string&)> takes;
  } decoders[] = {
      {"document", [](const std::string& v) { return parseJsonDocument("[" + v + "]").ok(); }},
      {"first value",
       [](const std::string& v) { return parseFirstJsonValue("[" + v + "]x").ok(); }},
      {"configuration", configTakes},
      {"manifest", manifestTakes},
      {"registration reply", registrationReplyTakes},
      {"ClassicUO settings", clientSettingsTake},
  };
  const struct {
    size_t depth;
    bool accepted;
  } depths[] = {{2, true}, {512, true}, {513, false}, {100000, false}};
  for (const auto& decoder : decoders) {
    for (const auto& c : depths) {
      EXPECT_EQ(decoder.takes(nestedValue(c.depth)), c.accepted)
          << decoder.name << ", depth " << c.depth;
    }
  }
}

TEST(Nesting, RefusalSaysWhy) {
  const Result<JsonValue> parsed = parseJsonDocument("[" + nestedValue(513) + "]");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error->message, "parse error: nesting deeper than 512 levels");
}

}  // namespace
