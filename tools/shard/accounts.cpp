#include "accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "folder_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Slow enough to make guessing from a stolen file expensive, fast enough that a registration
// answers well within a client's patience on a small server.
constexpr int passwordIterations = 200000;
constexpr size_t saltLength = 16;
constexpr size_t longestMachineID = 128;
const char* const accountsFileName = "accounts.json";

struct Account {
  std::string name;
  std::string machine;
  std::string salt;  // hex
  int iterations = 0;
  std::string hash;  // hex
};

// One lock over the account list, the file and the attempt log: registrations are rare, and
// holding it across the hash keeps the check for a taken name and the insert in one step.
std::mutex accountsMutex;
std::vector<Account> accounts;
std::string accountsFile;
int attemptLimit = 10;
std::chrono::seconds attemptWindow{60};
std::map<std::string, std::deque<Clock::time_point>> attemptsByAddress;

std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isValidName(const std::string& name) {
  if (name.size() < 3 || name.size() > 16) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name) {
    if (c > 0x7f || !std::isalnum(c)) return false;
  }
  return true;
}

// Counts UTF-8 characters, not bytes, so a password with letters like a-ring is judged as the
// player typed it; the JSON parser has already refused malformed UTF-8.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++count;
  }
  return count;
}

bool isValidPassword(const std::string& password) {
  size_t length = characterCount(password);
  if (length < 6 || length > 16) return false;
  for (unsigned char c : password) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool isValidMachineID(const std::string& machine) {
  if (machine.empty() || machine.size() > longestMachineID) return false;
  for (unsigned char c : machine) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Refused attempts are not logged, so a client that keeps trying regains one attempt as each
// old one leaves the window.
bool takeAttempt(const std::string& address, Clock::time_point now) {
  for (auto it = attemptsByAddress.begin(); it != attemptsByAddress.end();) {
    std::deque<Clock::time_point>& times = it->second;
    while (!times.empty() && now - times.front() >= attemptWindow) times.pop_front();
    it = times.empty() ? attemptsByAddress.erase(it) : std::next(it);
  }
  std::deque<Clock::time_point>& times = attemptsByAddress[address];
  if (times.size() >= static_cast<size_t>(attemptLimit)) return false;
  times.push_back(now);
  return true;
}

RegistrationReply errorReply(int status, const std::string& code) {
  return RegistrationReply{status, nlohmann::json{{"error", code}}.dump()};
}

const Account* accountOfMachine(const std::string& machine) {
  for (const Account& account : accounts) {
    if (account.machine == machine) return &account;
  }
  return nullptr;
}

bool nameIsTaken(const std::string& name) {
  std::string wanted = lowerASCII(name);
  for (const Account& account : accounts) {
    if (lowerASCII(account.name) == wanted) return true;
  }
  return false;
}

std::string accountsText() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Account& account : accounts) {
    list.push_back({{"name", account.name},
                    {"machine", account.machine},
                    {"algorithm", "pbkdf2-sha256"},
                    {"iterations", account.iterations},
                    {"salt", account.salt},
                    {"hash", account.hash}});
  }
  return nlohmann::ordered_json{{"accounts", list}}.dump(2) + "\n";
}

Result<Account> accountFromJSON(const nlohmann::json& item) {
  if (!item.is_object()) return failure("an entry is not an object");
  Account account;
  try {
    account.name = item.at("name").get<std::string>();
    account.machine = item.at("machine").get<std::string>();
    account.salt = item.at("salt").get<std::string>();
    account.iterations = item.at("iterations").get<int>();
    account.hash = item.at("hash").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("an entry is incomplete: ") + e.what());
  }
  return account;
}

Result<std::vector<Account>> accountsFromText(const std::string& text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("accounts") ||
      !document["accounts"].is_array()) {
    return failure("not an accounts document");
  }
  std::vector<Account> loaded;
  for (const nlohmann::json& item : document["accounts"]) {
    Result<Account> account = accountFromJSON(item);
    if (!account.ok()) return account.error;
    loaded.push_back(account.value);
  }
  return loaded;
}

struct RegistrationRequest {
  std::string account;
  std::string machine;
  std::string password;
};

Result<RegistrationRequest> requestFromBody(const std::string& body) {
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return failure("not a JSON object");
  }
  RegistrationRequest request;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"account", &request.account},
                            {"machine", &request.machine},
                            {"password", &request.password}}) {
    auto member = document.find(key);
    if (member == document.end() || !member->is_string()) {
      return failure(std::string("no text member ") + key);
    }
    *field = member->get<std::string>();
  }
  return request;
}

Result<Account> newAccount(const RegistrationRequest& request) {
  Result<std::string> salt = randomBytes(saltLength);
  if (!salt.ok()) return salt.error;
  Result<std::string> hash = passwordHash(request.password, salt.value, passwordIterations);
  if (!hash.ok()) return hash.error;
  Account account;
  account.name = request.account;
  account.machine = request.machine;
  account.salt =
      hexText(reinterpret_cast<const unsigned char*>(salt.value.data()), salt.value.size());
  account.iterations = passwordIterations;
  account.hash =
      hexText(reinterpret_cast<const unsigned char*>(hash.value.data()), hash.value.size());
  return account;
}

}  // namespace

Status openAccountStore(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(folder + ": " + error.message());
  std::string path = folder + "/" + accountsFileName;
  std::vector<Account> loaded;
  if (std::filesystem::exists(path, error)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return failure(path + ": cannot be read");
    Result<std::vector<Account>> parsed = accountsFromText(text.str());
    if (!parsed.ok()) return failure(path + ": " + parsed.error->message);
    loaded = parsed.value;
  }
  std::lock_guard<std::mutex> lock(accountsMutex);
  accounts = std::move(loaded);
  accountsFile = path;
  return std::nullopt;
}

void setAttemptLimit(int attempts, std::chrono::seconds window) {
  std::lock_guard<std::mutex> lock(accountsMutex);
  attemptLimit = attempts;
  attemptWindow = window;
}

RegistrationReply registerAccount(const std::string& body, const std::string& clientAddress) {
  std::lock_guard<std::mutex> lock(accountsMutex);
  if (!takeAttempt(clientAddress, Clock::now())) return errorReply(429, "too_many");
  Result<RegistrationRequest> request = requestFromBody(body);
  if (!request.ok() || !isValidMachineID(request.value.machine)) {
    return errorReply(400, "bad_request");
  }
  if (!isValidName(request.value.account)) return errorReply(400, "bad_name");
  if (!isValidPassword(request.value.password)) return errorReply(400, "bad_password");
  if (const Account* existing = accountOfMachine(request.value.machine)) {
    return RegistrationReply{
        409, nlohmann::json{{"error", "machine_has_account"}, {"account", existing->name}}.dump()};
  }
  if (nameIsTaken(request.value.account)) return errorReply(409, "name_taken");
  Result<Account> account = newAccount(request.value);
  if (!account.ok()) return errorReply(500, "internal");
  accounts.push_back(account.value);
  if (Status error = writeFileAtomically(accountsFile, accountsText(), 0600); !error.ok()) {
    std::fprintf(stderr, "emberholt-shard: cannot store accounts: %s\n", error->message.c_str());
    accounts.pop_back();
    return errorReply(500, "storage_failed");
  }
  return RegistrationReply{200, nlohmann::json{{"account", account.value.name}}.dump()};
}

void addRegistrationRoute(httplib::Server& server) {
  server.Post("/register", [](const httplib::Request& req, httplib::Response& res) {
    RegistrationReply reply = registerAccount(req.body, req.remote_addr);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
}
