/*
 * Checks three pieces of the registration code through tables of cases. findMachineGuid pulls the
 * MachineGuid value out of a registry listing, readRegistrationReply takes two text members from a
 * server's reply body, and registrationBody builds the request's JSON. Each row carries its own
 * name or body, which is streamed after a failed expectation so the failing row is named.
 */
#include "accounts/registration.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The name and the type REG_SZ must match in exact letter case, each followed by at least one
// space, tab, CR, LF or form feed. A vertical tab or a non-breaking space does not count. The
// value then runs to the next such character or to the end of the text. A place that fails to
// match is passed over and the search goes on, so a REG_DWORD line followed by a REG_SZ line gives
// "second". The name may end a longer word, as "XMachineGuid" shows.
TEST(FindMachineGuid, TakesTheFirstCompleteValueAfterItsType) {
  const struct {
    const char* name;
    std::string listing;
    // std::nullopt where no value may be found.
    std::optional<std::string> guid;
  } cases[] = {
      {"reg's own listing",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
       "    MachineGuid    REG_SZ    6F1c-22ab\r\n\r\n",
       "6F1c-22ab"},
      {"tabs, line feeds and form feeds count as white space", "MachineGuid\t\n\fREG_SZ\r\t x-1",
       "x-1"},
      {"the value ends at the end of the listing", "MachineGuid REG_SZ abc", "abc"},
      {"the value ends at a form feed", "MachineGuid REG_SZ abc\fdef", "abc"},
      {"punctuation is part of the value", "MachineGuid REG_SZ {a;b}\"", "{a;b}\""},
      {"another type", "    MachineGuid    REG_BINARY    0011\r\n", std::nullopt},
      {"REG_SZ as the start of a longer type", "MachineGuid REG_SZX abc", std::nullopt},
      {"a vertical tab is no white space", "MachineGuid\vREG_SZ abc", std::nullopt},
      {"a vertical tab before the value", "MachineGuid REG_SZ\vabc", std::nullopt},
      {"a non-breaking space is no white space", "MachineGuid\xc2\xa0REG_SZ abc", std::nullopt},
      {"letter case of the name counts", "machineguid REG_SZ abc", std::nullopt},
      {"letter case of the type counts", "MachineGuid reg_sz abc", std::nullopt},
      {"white space is needed after the name", "MachineGuidREG_SZ abc", std::nullopt},
      {"white space is needed before the value", "MachineGuid REG_SZabc", std::nullopt},
      {"no value after the white space", "MachineGuid REG_SZ \r\n", std::nullopt},
      {"an incomplete place is passed over",
       "MachineGuid REG_DWORD 0x1\r\nMachineGuid REG_SZ second", "second"},
      {"the first of two values", "MachineGuid REG_SZ one\nMachineGuid REG_SZ two", "one"},
      {"the name inside a longer word", "XMachineGuid REG_SZ abc", "abc"},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ on two optionals compares presence as well as value, so finding a value where none
    // is expected also fails.
    EXPECT_EQ(findMachineGuid(c.listing), c.guid) << c.name;
  }
}

// Members are read only when the body starts with a JSON object, and anything after that first
// value is ignored. Keys match in exact case, and the last of duplicate keys counts. A member that
// is not text reads as empty without spoiling the other one. Arrays, bare strings, HTML, empty or
// cut-off bodies give two empty strings.
TEST(ReadRegistrationReply, ReadsTwoTextMembersOfTheFirstValue) {
  const struct {
    const char* body;
    const char* error;
    const char* account;
  } cases[] = {
      {R"({"account":"Old1","error":"machine_has_account"})", "machine_has_account", "Old1"},
      {R"({"error":"name_taken"} {"error":"bad_name"})", "name_taken", ""},
      {R"({"error":"bad_name"}<html>)", "bad_name", ""},
      {R"({"error":"bad_name","error":"too_many"})", "too_many", ""},
      {R"({"Error":"bad_name","ACCOUNT":"x"})", "", ""},
      {R"({"error":5,"account":"kept"})", "", "kept"},
      {R"({"error":null,"account":["a"]})", "", ""},
      {R"({"error":{"code":"bad_name"}})", "", ""},
      {R"({"error":"bad_name","error":1})", "", ""},
      {R"(["error","bad_name"])", "", ""},
      {R"("bad_name")", "", ""},
      {"<html><body>Bad Gateway</body></html>", "", ""},
      {"", "", ""},
      {R"({"error":"too_)", "", ""},
  };
  for (const auto& c : cases) {
    const registrationReply reply = readRegistrationReply(c.body);
    EXPECT_EQ(reply.Error, c.error) << c.body;
    EXPECT_EQ(reply.Account, c.account) << c.body;
  }
}

TEST(RegistrationBody, CompactWithSortedKeysAndHtmlCharactersEscaped) {
  EXPECT_EQ(registrationBody("A <b>&c", "0f", "p\"w\\d&"),
            R"({"account":"A \u003cb\u003e\u0026c","machine":"0f","password":"p\"w\\d\u0026"})");
  // Empty inputs still give all three keys, each with an empty string.
  EXPECT_EQ(registrationBody("", "", ""), R"({"account":"","machine":"","password":""})");
}

}  // namespace
