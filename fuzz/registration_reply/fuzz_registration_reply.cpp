// The registration reply is read without fail; and the request body, made from what the player
// typed, reads back as exactly those texts.
#include "accounts/registration.h"
#include "fuzz_support.h"
#include "shared/json_document.h"

namespace {

// dump throws on a text that is not valid UTF-8, and the catch turns that throw into false.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The caller passes exactly three texts, in the order account, machine, password, matching the
// keys below.
void checkBodyReadsBack(const std::vector<std::string>& typed) {
  const std::string body = registrationBody(typed[0], typed[1], typed[2]);
  const Result<JsonValue> parsed = parseJsonDocument(body);
  require(parsed.ok() && parsed.value.is_object(), "the request body is a JSON object", body);
  const char* const keys[] = {"account", "machine", "password"};
  for (size_t i = 0; i < 3; ++i) {
    std::string read;
    const auto member = parsed.value.find(keys[i]);
    require(member != parsed.value.end() && readValue(*member, read) && read == typed[i],
            "each text of the request body reads back unchanged", body);
  }
  // Any typed text may hold these characters, so this holds only when they come out escaped inside
  // the strings.
  require(body.find_first_of("<>&\n") == std::string::npos,
          "the compact body holds no line break and no markup characters", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = inputText(data, size);
  // The result is dropped: the property is only that reading any bytes returns.
  readRegistrationReply(input);
  // The same input also serves as typed texts, so "a\0b\0c" gives account "a", machine "b" and
  // password "c"; any other count skips the check.
  const std::vector<std::string> typed = nulSeparatedParts(input);
  if (typed.size() == 3 && isUtf8(typed[0]) && isUtf8(typed[1]) && isUtf8(typed[2])) {
    checkBodyReadsBack(typed);
  }
  return 0;
}
