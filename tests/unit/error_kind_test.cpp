// The kinds that the file calls give their errors, which callers act on in place of the texts.
#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "platform/files.h"
#include "scratch_folder.h"

namespace {

// Turns a kind into its enumerator's name, so a failing EXPECT_STREQ prints which kind came back
// instead of a bare number; a value outside the listed enumerators falls out of the switch and
// gives "?".
const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other:
      return "other";
    case ErrorKind::notFound:
      return "notFound";
    case ErrorKind::noSpace:
      return "noSpace";
    case ErrorKind::replyTooLarge:
      return "replyTooLarge";
    case ErrorKind::refusedByRule:
      return "refusedByRule";
    case ErrorKind::inUse:
      return "inUse";
  }
  return "?";
}

// Every call in the table runs while the array is built, before any check. Nothing is ever created
// at missing.mul or inside the folder gone, so every call but the last meets an empty path. The
// last reads the scratch folder itself, which stands there but is no file, and must give other
// rather than notFound.
TEST(ErrorKind, FileCallsSayWhenNothingStandsAtThePath) {
  ScratchFolder scratch;
  std::ofstream(std::filesystem::u8path(scratch.path("plain.mul"))) << "bytes";
  const std::string missing = scratch.path("missing.mul");
  const std::string inMissingFolder = joinPath({scratch.path(), "gone", "art.mul"});
  const struct {
    const char* name;
    Status status;
    ErrorKind expected;
  } cases[] = {
      {"read of a missing file", readWholeFile(missing).error, ErrorKind::notFound},
      {"read in a missing folder", readWholeFile(inMissingFolder).error, ErrorKind::notFound},
      {"stamp of a missing file", fileStamp(missing).error, ErrorKind::notFound},
      {"create in a missing folder", createOutputFile(inMissingFolder).error, ErrorKind::notFound},
      {"append to a missing file", appendToOutputFile(missing).error, ErrorKind::notFound},
      {"removal of a missing file", removeFile(missing), ErrorKind::notFound},
      {"rename of a missing file", renameReplacing(missing, scratch.path("to.mul")),
       ErrorKind::notFound},
      {"read of a folder", readWholeFile(scratch.path()).error, ErrorKind::other},
  };
  for (const auto& c : cases) {
    // Asserting first matters: a status that is ok holds no error, so reading its kind below would
    // be invalid.
    ASSERT_FALSE(c.status.ok()) << c.name;
    EXPECT_STREQ(kindName(c.status->kind), kindName(c.expected))
        << c.name << ": " << c.status->message;
  }
}

TEST(ErrorKind, AStatusReadsAsDoneOnlyWithoutAnError) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(Status(std::nullopt).ok());
  // failure builds the error with both a message and a kind, and the checks read them back through
  // the arrow.
  const Status failed = failure("disk on fire", ErrorKind::noSpace);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed->message, "disk on fire");
  EXPECT_STREQ(kindName(failed->kind), "noSpace");
  EXPECT_STREQ(kindName(failure("plain").kind), "other");
  // A Result keeps the kind of the error it passes on.
  const Result<int> passed(failed);
  EXPECT_FALSE(passed.ok());
  EXPECT_STREQ(kindName(passed.error->kind), "noSpace");
}

}  // namespace
