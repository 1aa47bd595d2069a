#include "accounts/registration.h"

#include "dialogue/console.h"
#include "local_state/config.h"
#include "platform/http.h"
#include "platform/process.h"
#include "service/service_address.h"
#include "shared/digest_text.h"
#include "shared/json_document.h"
#include "shared/printable_text.h"

namespace {

// Every launcher of one shard must use this prefix, or one computer would look like two.
constexpr std::string_view identifierPrefix = "pemberwick:";

// reg lists one value in a few lines at once; a reg that talks on or hangs is not the system's.
constexpr OutputRunLimits regLimits{64u << 10, std::chrono::seconds(30)};
// A reply is a few short texts; beyond this it is not one, and is not held in memory.
constexpr size_t replyLimit = 1u << 20;

constexpr Message idFailedMessage{"Could not read the computer id: ",
                                  "Kunde inte lasa datorns ID: "};
constexpr Message headingMessage{"Create account - one account per computer.",
                                 "Skapa konto - ett konto per dator."};
constexpr Message namePrompt{"Account name (3-16 letters/digits, starts with a letter): ",
                             "Kontonamn (3-16 bokstaver/siffror, borjar med bokstav): "};
constexpr Message passwordPrompt{"Password (6-16 characters, no spaces): ",
                                 "Losenord (6-16 tecken, inga mellanslag): "};
constexpr Message passwordAgainPrompt{"Password again: ", "Losenord igen: "};
constexpr Message mismatchMessage{"The passwords do not match.", "Losenorden matchar inte."};
constexpr Message noReplyMessage{"Cannot reach the server: ", "Kan inte na servern: "};
constexpr Message createdMessage{"Account created! Log in as %s in the game.\n",
                                 "Kontot ar skapat! Logga in med %s i spelet.\n"};
constexpr Message hasAccountMessage{"This computer already has an account: %s\n",
                                    "Den har datorn har redan ett konto: %s\n"};
constexpr Message otherReplyMessage{"Something went wrong, try again later.",
                                    "Nagot gick fel, forsok igen senare."};

struct ReplyCode {
  std::string_view code;
  Message message;
};
// "machine_has_account" comes first and has a message of its own, with the account's name.
constexpr ReplyCode plainReplyCodes[] = {
    {"name_taken", {"That name is taken, choose another.", "Namnet ar upptaget, valj ett annat."}},
    {"bad_name", {"Invalid account name.", "Ogiltigt kontonamn."}},
    {"bad_password", {"Invalid password.", "Ogiltigt losenord."}},
    {"too_many", {"Too many attempts, wait a while.", "For manga forsok, vanta en stund."}},
};

bool isRegistryBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end of a run of at least one blank from position, or npos when there is none.
size_t pastBlanks(std::string_view text, size_t position) {
  size_t end = position;
  while (end < text.size() && isRegistryBlank(text[end])) ++end;
  return end > position ? end : std::string_view::npos;
}

// The GUID when the listing holds the whole pattern from start on.
std::optional<std::string> guidAt(std::string_view listing, size_t start) {
  constexpr std::string_view valueName = "MachineGuid";
  constexpr std::string_view typeName = "REG_SZ";
  size_t at = pastBlanks(listing, start + valueName.size());
  if (at == std::string_view::npos || listing.compare(at, typeName.size(), typeName) != 0) {
    return std::nullopt;
  }
  at = pastBlanks(listing, at + typeName.size());
  if (at == std::string_view::npos || at == listing.size()) return std::nullopt;
  size_t end = at;
  while (end < listing.size() && !isRegistryBlank(listing[end])) ++end;
  return std::string(listing.substr(at, end - at));
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The later member of that name as text; the empty text when it is missing or no string.
std::string textMember(const JsonValue& object, std::string_view name) {
  std::string text;
  if (const JsonValue* member = lastMember(object, name)) readValue(*member, text);
  return text;
}

// Overwrites a secret before its memory is given back, so that it does not linger there.
void wipe(std::string& secret) {
  volatile char* bytes = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

void printVerdict(const registrationReply& reply) {
  if (reply.Error == "machine_has_account") {
    printFormatted(hasAccountMessage, printableText(reply.Account));
    return;
  }
  for (const ReplyCode& known : plainReplyCodes) {
    if (reply.Error == known.code) {
      printLine(known.message);
      return;
    }
  }
  printLine(otherReplyMessage, printableText(reply.Error));
}

// Sends the request and reports the outcome; the secrets in the request are wiped once sent.
void sendRegistration(const std::string& account, HttpRequest& request) {
  const Result<HttpWholeReply> reply = httpFetch(request, replyLimit);
  wipe(request.body);
  if (!reply.ok()) {
    printLine(noReplyMessage, *reply.error);
    return;
  }
  if (reply.value.status == 200) {
    cfg.Account = account;
    saveConfig();
    printFormatted(createdMessage, account);
    return;
  }
  printVerdict(readRegistrationReply(reply.value.body));
}

// The SHA-256 digest text of "pemberwick:" and the machine GUID in lower case, read through the
// system's reg tool.
Result<std::string> machineID() {
  const Result<std::string> reg = findProgram("reg");
  if (!reg.ok()) return reg;
  const Result<std::string> listing = runForOutput(
      reg.value, {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"},
      regLimits);
  if (!listing.ok()) return listing.error;
  const std::optional<std::string> guid = findMachineGuid(listing.value);
  if (!guid) return failure("MachineGuid not found");
  return sha256Text(std::string(identifierPrefix) + lowerCase(*guid));
}

}  // namespace

std::optional<std::string> findMachineGuid(std::string_view listing) {
  for (size_t start = listing.find("MachineGuid"); start != std::string_view::npos;
       start = listing.find("MachineGuid", start + 1)) {
    if (std::optional<std::string> guid = guidAt(listing, start)) return guid;
  }
  return std::nullopt;
}

registrationReply readRegistrationReply(std::string_view body) {
  const Result<JsonValue> parsed = parseFirstJsonValue(body);
  if (!parsed.ok()) return {};
  return {textMember(parsed.value, "error"), textMember(parsed.value, "account")};
}

std::string registrationBody(const std::string& account, const std::string& machine,
                             const std::string& password) {
  // The members in the writer's compact form and order, written straight into room for their
  // longest escaping: the text never moves to a larger buffer, which would leave a copy of the
  // password behind in freed memory.
  std::string body;
  body.reserve(64 + 6 * (account.size() + machine.size() + password.size()));
  body += "{\"account\":";
  appendJsonString(body, account);
  body += ",\"machine\":";
  appendJsonString(body, machine);
  body += ",\"password\":";
  appendJsonString(body, password);
  body += "}";
  return body;
}

void registerAccount() {
  Result<std::string> machine = machineID();
  if (!machine.ok()) {
    printLine(idFailedMessage, *machine.error);
    return;
  }
  printLine(headingMessage);
  const std::string account = ask(namePrompt);
  std::string password = askSecret(passwordPrompt);
  std::string again = askSecret(passwordAgainPrompt);
  const bool same = password == again;
  wipe(again);
  if (!same) {
    wipe(password);
    wipe(machine.value);
    printLine(mismatchMessage);
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = serviceURL("/register");
  request.headers = {{"Content-Type", "application/json"}};
  // The password is for the shard alone: a redirect to another server is not followed.
  request.sameOriginRedirectsOnly = true;
  request.body = registrationBody(account, machine.value, password);
  wipe(password);
  wipe(machine.value);
  sendRegistration(account, request);
}
