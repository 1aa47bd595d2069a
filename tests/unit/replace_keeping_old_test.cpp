// The one-step replace that keeps the replaced file under a second name: the target's name ends
// with the new file and the backup's with the old one, or, on an error, every name as it was.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "scratch_folder.h"

namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::u8path(path), std::ios::binary) << bytes;
}

TEST(ReplaceKeepingOld, TheTargetTakesTheNewFileAndTheBackupTheOldOrNothingChanges) {
  const struct {
    const char* name;
    bool replacementThere;
    bool ok;
    const char* target;  // what each name holds afterwards; null for nothing
    const char* backup;
    const char* replacement;
  } cases[] = {
      {"replaced", true, true, "new", "old", nullptr},
      {"a missing replacement", false, false, "old", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const std::string target = scratch.path("program.exe");
    const std::string backup = target + ".old";
    const std::string replacement = target + ".new";
    writeBytes(target, "old");
    if (c.replacementThere) writeBytes(replacement, "new");
    const Status replaced = replaceKeepingOld(replacement, target, backup);
    EXPECT_EQ(replaced.ok(), c.ok) << c.name << (replaced.ok() ? "" : ": " + replaced->message);
    const struct {
      const std::string& path;
      const char* expected;
    } names[] = {{target, c.target}, {backup, c.backup}, {replacement, c.replacement}};
    for (const auto& name : names) {
      if (name.expected == nullptr) {
        EXPECT_TRUE(pathMissing(name.path)) << c.name << ": " << name.path;
      } else {
        EXPECT_EQ(readBytes(name.path), name.expected) << c.name << ": " << name.path;
      }
    }
  }
}

}  // namespace
