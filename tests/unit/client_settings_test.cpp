/*
 * Tests writeClassicUOSettings, which writes settings.json into cfg.ClassicUOPath from the global
 * cfg and from whatever JSON object that file held before. The fixture points cfg at a fresh
 * scratch folder with fixed values and puts the earlier cfg back afterwards, so each test can
 * compare exact bytes. The expected files show the launcher's keys merged over the old object's
 * keys, all sorted bytewise with two-space indents. An old file that cannot be read is copied to
 * settings.json.bak first, and both files go through a ".tmp" file beside them, so a failed write
 * leaves the old file as it was.
 */
#include "game_start/client_launch.h"

#include <gtest/gtest.h>

#include <optional>

#include "local_state/config.h"
#include "scratch_folder.h"

namespace {

// The launcher's keys in the file, in key order, with their values for the test's configuration.
const std::string clientVersionLine = "  \"clientversion\": \"7.0.118.46\",\n";
const std::string encryptionLine = "  \"encryption\": 0,\n";
const std::string relayLine = "  \"ignore_relay_ip\": true,\n";
const std::string ipLine = "  \"ip\": \"shard.test\",\n";
const std::string serverNameLine = "  \"last_server_name\": \"Emberholt\",\n";
const std::string portLine = "  \"port\": 2593,\n";
const std::string dataFolderLine = "  \"ultimaonlinedirectory\": \"C:\\\\Games\\\\UO \\u0026 Co\"";

// What the file holds when the old one gave no object to keep: no file, a top-level value other
// than an object, or broken or empty text.
const std::string launcherKeysOnly = "{\n" + clientVersionLine + encryptionLine + relayLine +
                                     ipLine + serverNameLine + portLine + dataFolderLine + "\n}";

struct ClientSettings : ::testing::Test {
  ScratchFolder client{"classicuo"};
  // Member initializers run before the constructor body, so this copy holds cfg as it was before
  // the test changed it.
  Config saved = cfg;

  // APIPort is set, but no expected text has an API port key, so it is not written to this file.
  ClientSettings() {
    cfg = defaultConfig();
    cfg.Server = "shard.test";
    cfg.GamePort = 2593;
    cfg.APIPort = 9;
    cfg.UOPath = "C:\\Games\\UO & Co";
    cfg.ClassicUOPath = client.path();
  }
  // Puts the global back so the tests after this one see cfg as it was.
  ~ClientSettings() override { cfg = saved; }

  std::string settingsPath() const { return client.path("settings.json"); }
};

TEST_F(ClientSettings, MergesIntoWhatTheFileHeld) {
  const struct {
    const char* name;
    std::optional<std::string> old;  // none: no file
    std::string account;
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, "", launcherKeysOnly},
      {"no file, account", std::nullopt, "Aldric",
       "{\n" + clientVersionLine + encryptionLine + relayLine + ipLine + serverNameLine + portLine +
           dataFolderLine + ",\n  \"username\": \"Aldric\"\n}"},
      {"ClassicUO's own keys",
       R"({"window":{"y":20,"x":10,"z":{"b":[3,{"d":1,"c":2}],"a":null}},"zoom":1.0,)"
       R"("scale":1.25,"big":12345678901234567890123,"fps":-60,"ip":"old.host",)"
       R"("sounds":[true,false,"x"],"emptyObj":{},"emptyArr":[],"text":"<&>","Upper":1})",
       "",
       "{\n"
       "  \"Upper\": 1,\n"
       "  \"big\": 12345678901234567890123,\n" +
           clientVersionLine +
           "  \"emptyArr\": [],\n"
           "  \"emptyObj\": {},\n" +
           encryptionLine + "  \"fps\": -60,\n" + relayLine + ipLine + serverNameLine + portLine +
           "  \"scale\": 1.25,\n"
           "  \"sounds\": [\n"
           "    true,\n"
           "    false,\n"
           "    \"x\"\n"
           "  ],\n"
           "  \"text\": \"\\u003c\\u0026\\u003e\",\n" +
           dataFolderLine +
           ",\n"
           "  \"window\": {\n"
           "    \"x\": 10,\n"
           "    \"y\": 20,\n"
           "    \"z\": {\n"
           "      \"a\": null,\n"
           "      \"b\": [\n"
           "        3,\n"
           "        {\n"
           "          \"c\": 2,\n"
           "          \"d\": 1\n"
           "        }\n"
           "      ]\n"
           "    }\n"
           "  },\n"
           "  \"zoom\": 1\n"
           "}"},
      {"username kept without an account", R"({"username":"olduser","port":"2593"})", "",
       "{\n" + clientVersionLine + encryptionLine + relayLine + ipLine + serverNameLine + portLine +
           dataFolderLine + ",\n  \"username\": \"olduser\"\n}"},
      {"username replaced by the account", R"({"username":"olduser","port":"2593"})", "Aldric",
       "{\n" + clientVersionLine + encryptionLine + relayLine + ipLine + serverNameLine + portLine +
           dataFolderLine + ",\n  \"username\": \"Aldric\"\n}"},
      {"later of two equal keys", R"({"fps":1,"fps":2,"ip":{"nested":true}})", "",
       "{\n" + clientVersionLine + encryptionLine + "  \"fps\": 2,\n" + relayLine + ipLine +
           serverNameLine + portLine + dataFolderLine + "\n}"},
      {"top-level array", R"([{"fps":60}])", "", launcherKeysOnly},
      {"top-level string", R"("fps")", "", launcherKeysOnly},
      {"top-level null", "null", "", launcherKeysOnly},
      {"malformed", R"({"fps": 60,)", "", launcherKeysOnly},
      {"trailing text", R"({"fps": 60} x)", "", launcherKeysOnly},
      {"empty", "", "", launcherKeysOnly},
  };
  for (const auto& c : cases) {
    // Removing first makes the "no file" cases start without one; std::filesystem::remove returns
    // false rather than throwing when nothing is there.
    std::filesystem::remove(std::filesystem::u8path(settingsPath()));
    if (c.old) writeBytes(settingsPath(), *c.old);
    // An empty account keeps any "username" already in the file, and a non-empty one replaces it.
    cfg.Account = c.account;
    const Status error = writeClassicUOSettings();
    EXPECT_TRUE(error.ok()) << c.name << ": " << (!error.ok() ? error->message : "");
    // The cases also show that an old "ip" or a string "port" is replaced, the later of two equal
    // keys wins, 1.0 is written as 1, and a 23-digit integer keeps its digits.
    EXPECT_EQ(readBytes(settingsPath()), c.expected) << c.name;
  }
}

TEST_F(ClientSettings, UnreadableFileIsKeptAsideBeforeTheNewOne) {
  // The length is given because the bytes hold zeros, which would end a C string early.
  const std::string utf16 = std::string(
      "\xFF\xFE{\0\"\0f\0\"\0:\0"
      "1\0}\0",
      16);
  // A top-level array counts as unreadable and is kept aside. Empty text, blanks and null count as
  // nothing to keep and leave no .bak.
  const struct {
    const char* name;
    std::string old;
    bool keptAside;
  } cases[] = {
      {"trailing comma", R"({"fps": 60,})", true},
      {"UTF-16", utf16, true},
      {"lone surrogate", R"({"name": "\ud800"})", true},
      {"number beyond a double", R"({"zoom": 1e400})", true},
      {"top-level array", R"([{"fps":60}])", true},
      {"mark before broken text", "\xEF\xBB\xBF{\"fps\"", true},
      {"empty", "", false},
      {"blanks", " \r\n\t", false},
      {"top-level null", "null", false},
      {"object", R"({"fps":60})", false},
  };
  for (const auto& c : cases) {
    writeBytes(settingsPath(), c.old);
    // Cleared each round so that a copy from an earlier case cannot pass for this one's.
    std::filesystem::remove(std::filesystem::u8path(settingsPath() + ".bak"));
    const Status error = writeClassicUOSettings();
    EXPECT_TRUE(error.ok()) << c.name << ": " << (!error.ok() ? error->message : "");
    if (c.keptAside) {
      EXPECT_EQ(readBytes(settingsPath() + ".bak"), c.old) << c.name;
      EXPECT_EQ(readBytes(settingsPath()), launcherKeysOnly) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(settingsPath() + ".bak")))
          << c.name;
    }
  }

  // A newer unreadable file takes the place of an older one kept aside.
  writeBytes(settingsPath(), "{,}");
  // ASSERT stops here if the write fails, since the .bak check would then prove nothing.
  ASSERT_TRUE(writeClassicUOSettings().ok());
  EXPECT_EQ(readBytes(settingsPath() + ".bak"), "{,}");
}

TEST_F(ClientSettings, ByteOrderMarkIsReadPastAndNotWrittenBack) {
  writeBytes(settingsPath(), "\xEF\xBB\xBF{\"zoom\": 2}");
  ASSERT_TRUE(writeClassicUOSettings().ok());
  EXPECT_EQ(readBytes(settingsPath()), "{\n" + clientVersionLine + encryptionLine + relayLine +
                                           ipLine + serverNameLine + portLine + dataFolderLine +
                                           ",\n  \"zoom\": 2\n}");
  // The mark alone does not make the file unreadable, so nothing is kept aside.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(settingsPath() + ".bak")));
}

TEST_F(ClientSettings, FailedWriteLeavesTheOldFile) {
  const struct {
    const char* name;
    std::string old;
    std::string blocked;  // a folder here keeps a temporary file from being made
  } cases[] = {
      {"settings", R"({"fps":60})", "settings.json.tmp"},
      {"unreadable settings kept aside", R"({"fps":60,})", "settings.json.bak.tmp"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since one case's blocking folder would otherwise stay for the
    // next.
    ScratchFolder fresh{"classicuo"};
    cfg.ClassicUOPath = fresh.path();
    writeBytes(fresh.path("settings.json"), c.old);
    // A folder with something in it at the temporary file's path, so no file can be made there.
    std::filesystem::create_directories(std::filesystem::u8path(fresh.path(c.blocked)) / "in");
    // In the second case the old file is unreadable, so keeping it aside through
    // "settings.json.bak.tmp" fails, and the whole write is reported as failed with settings.json
    // untouched.
    EXPECT_FALSE(writeClassicUOSettings().ok()) << c.name;
    EXPECT_EQ(readBytes(fresh.path("settings.json")), c.old) << c.name;
  }
}

TEST_F(ClientSettings, WriteFailureIsReported) {
  // This folder is never created, so the file cannot be written; the check only asks for a
  // non-empty message.
  cfg.ClassicUOPath = client.path("missing");
  const Status error = writeClassicUOSettings();
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error->message, "");
}

}  // namespace
