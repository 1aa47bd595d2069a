// Creating a player account on the shard, bound to this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The value that reg lists after "MachineGuid", white space, "REG_SZ" and white space, up to the
// next white space: the first such place in the listing. White space here is blank, tab, line
// feed, form feed and carriage return; the names are matched with their letter case.
std::optional<std::string> findMachineGuid(std::string_view listing);

// What the launcher takes from the service's answer to a registration.
struct registrationReply {
  std::string Error;    // the reply code
  std::string Account;  // the computer's existing account, beside "machine_has_account"
};

// The first JSON value of the body, read as an object of texts: names compared exactly, the later
// of two equal names counting, a value that is not a string read as the empty text, and anything
// but an object read as one without members.
registrationReply readRegistrationReply(std::string_view body);

// The compact request body with "account", "machine" and "password".
std::string registrationBody(const std::string& account, const std::string& machine,
                             const std::string& password);

// The whole account dialogue; prints its own messages.
void registerAccount();
