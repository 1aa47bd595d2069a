#include "accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <sqlite3.h>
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

const char* const databaseFileName = "accounts.sqlite3";
// Written to the database's settings table once accounts.json has been taken in, so that the
// file, which is kept, is never taken in twice.
const char* const importedSetting = "imported accounts.json";

// The schema that game servers read; described in the operators' guide. The name's index
// ignores letter case (names are ASCII), so "Alice" and "ALICE" can never both be stored, and
// the machine's index allows one account per machine, whatever the order of racing requests.
const char* const schemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id         INTEGER PRIMARY KEY,
  name       TEXT NOT NULL,
  machine    TEXT NOT NULL,
  algorithm  TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  salt       TEXT NOT NULL,
  hash       TEXT NOT NULL,
  created    INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_by_name ON accounts (name COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_by_machine ON accounts (machine);
CREATE TABLE IF NOT EXISTS settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// One connection and its prepared statements, used under databaseMutex for the few
// microseconds of a lookup or an insert; the password hash is computed before it is taken.
std::mutex databaseMutex;
sqlite3* database = nullptr;
sqlite3_stmt* findMachineStatement = nullptr;
sqlite3_stmt* findNameStatement = nullptr;
sqlite3_stmt* insertStatement = nullptr;

std::mutex attemptsMutex;
int attemptLimit = 10;
std::chrono::seconds attemptWindow{60};
std::map<std::string, std::deque<Clock::time_point>> attemptsByAddress;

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

RegistrationAnswer errorReply(int status, const std::string& code) {
  return RegistrationAnswer{status, nlohmann::json{{"error", code}}.dump()};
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

Status databaseError(const std::string& what) {
  return failure(what + ": " + (database ? sqlite3_errmsg(database) : "out of memory"));
}

Status execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  std::string text = message ? message : "unknown error";
  sqlite3_free(message);
  return failure(text);
}

// Bound by index from 1; the texts are copied by SQLite, so the caller's strings may go.
void bindTexts(sqlite3_stmt* statement, std::initializer_list<std::string> texts) {
  int index = 1;
  for (const std::string& text : texts) {
    sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
}

// Runs a prepared statement once with these texts bound; true for a row, with its first column
// in firstColumn when given. Reset afterwards, whatever happened, for the next caller.
Result<bool> runStatement(sqlite3_stmt* statement, std::initializer_list<std::string> texts,
                          std::string* firstColumn = nullptr) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  bindTexts(statement, texts);
  int result = sqlite3_step(statement);
  Result<bool> outcome = false;
  if (result == SQLITE_ROW) {
    if (firstColumn) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      *firstColumn = text ? reinterpret_cast<const char*>(text) : "";
    }
    outcome = true;
  } else if (result != SQLITE_DONE) {
    outcome = failure(sqlite3_errmsg(database));
  }
  sqlite3_reset(statement);
  return outcome;
}

enum class Taken { no, machine, name };

struct Conflict {
  Taken taken = Taken::no;
  std::string existingName;  // of the machine's account
};

// The machine is asked first, as a player who already has an account is told its name.
Result<Conflict> conflictWith(const std::string& name, const std::string& machine) {
  Conflict conflict;
  Result<bool> machineTaken = runStatement(findMachineStatement, {machine}, &conflict.existingName);
  if (!machineTaken.ok()) return machineTaken.error;
  if (machineTaken.value) {
    conflict.taken = Taken::machine;
    return conflict;
  }
  Result<bool> nameTaken = runStatement(findNameStatement, {name});
  if (!nameTaken.ok()) return nameTaken.error;
  if (nameTaken.value) conflict.taken = Taken::name;
  return conflict;
}

// One durable commit: SQLite writes the row to the write-ahead log and syncs it (and the folder,
// when the log is new) before the insert returns. SQLite's result code, so that a taken name or
// machine (SQLITE_CONSTRAINT) is told apart from a storage fault.
int insertAccount(const Account& account) {
  sqlite3_reset(insertStatement);
  sqlite3_clear_bindings(insertStatement);
  bindTexts(insertStatement, {account.name, account.machine, account.salt, account.hash});
  sqlite3_bind_int(insertStatement, 5, account.iterations);
  sqlite3_bind_int64(insertStatement, 6, static_cast<sqlite3_int64>(std::time(nullptr)));
  int result = sqlite3_step(insertStatement);
  sqlite3_reset(insertStatement);
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

bool isConstraint(int result) {
  return (result & 0xff) == SQLITE_CONSTRAINT;
}

RegistrationAnswer conflictReply(const Conflict& conflict) {
  if (conflict.taken == Taken::machine) {
    return RegistrationAnswer{
        409, nlohmann::json{{"error", "machine_has_account"}, {"account", conflict.existingName}}
                 .dump()};
  }
  return errorReply(409, "name_taken");
}

RegistrationAnswer storageFailed(const std::string& message) {
  std::fprintf(stderr, "emberholt-shard: cannot store accounts: %s\n", message.c_str());
  return errorReply(500, "storage_failed");
}

Status prepare(const char* sql, sqlite3_stmt** statement) {
  if (sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
      SQLITE_OK) {
    return databaseError("cannot prepare the account statements");
  }
  return std::nullopt;
}

// The database file is made before SQLite opens it, so that it and the log files that SQLite
// gives the same mode are readable by the service's user only.
Status createPrivately(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure(systemError(path));
  ::close(fd);
  return std::nullopt;
}

Status openDatabase(const std::string& path) {
  if (Status error = createPrivately(path); !error.ok()) return error;
  if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return databaseError(path);
  }
  // WAL lets a game server read while a registration is written; FULL syncs every commit, so
  // that an account answered with 200 survives a power cut. A reader holding the database
  // briefly makes a writer wait rather than fail.
  sqlite3_busy_timeout(database, 5000);
  if (Status error = execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
      !error.ok()) {
    return failure(path + ": " + error->message);
  }
  if (Status error = execute(schemaSQL); !error.ok()) return failure(path + ": " + error->message);
  if (Status error = prepare("SELECT name FROM accounts WHERE machine = ?1", &findMachineStatement);
      !error.ok()) {
    return error;
  }
  if (Status error =
          prepare("SELECT 1 FROM accounts WHERE name = ?1 COLLATE NOCASE", &findNameStatement);
      !error.ok()) {
    return error;
  }
  return prepare(
      "INSERT INTO accounts (name, machine, salt, hash, iterations, created, algorithm) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pbkdf2-sha256')",
      &insertStatement);
}

Result<bool> alreadyImported() {
  sqlite3_stmt* statement = nullptr;
  if (Status error = prepare("SELECT 1 FROM settings WHERE key = ?1", &statement); !error.ok())
    return error;
  Result<bool> found = runStatement(statement, {importedSetting});
  sqlite3_finalize(statement);
  return found;
}

Status importAccounts(const std::vector<Account>& accounts) {
  if (Status error = execute("BEGIN IMMEDIATE"); !error.ok()) return error;
  Status error;
  for (const Account& account : accounts) {
    int result = insertAccount(account);
    if (isConstraint(result)) {
      error = failure("the account \"" + account.name + "\" or its machine is there twice");
    } else if (result != SQLITE_OK) {
      error = databaseError("cannot take in the accounts");
    }
    if (!error.ok()) break;
  }
  sqlite3_stmt* mark = nullptr;
  if (error.ok()) error = prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)", &mark);
  if (error.ok()) {
    Result<bool> marked = runStatement(mark, {importedSetting, std::to_string(accounts.size())});
    if (!marked.ok()) error = marked.error;
  }
  sqlite3_finalize(mark);
  if (error.ok()) error = execute("COMMIT");
  if (!error.ok()) ignoreError(execute("ROLLBACK"));
  return error;
}

// accounts.json of the service's earlier versions, taken in whole or not at all, and kept where
// it is; a file that exists but cannot be read stops the start.
Status importAccountsFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  Result<bool> imported = alreadyImported();
  if (!imported.ok()) return imported.error;
  if (imported.value) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return failure(path + ": cannot be read");
  Result<std::vector<Account>> parsed = accountsFromText(text.str());
  if (!parsed.ok()) return failure(path + ": " + parsed.error->message);
  if (Status failed = importAccounts(parsed.value); !failed.ok())
    return failure(path + ": " + failed->message);
  return std::nullopt;
}

}  // namespace

Status openAccountStore(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(folder + ": " + error.message());
  std::lock_guard<std::mutex> lock(databaseMutex);
  if (Status failed = openDatabase(folder + "/" + databaseFileName); !failed.ok()) return failed;
  return importAccountsFile(folder + "/" + accountsFileName);
}

void setAttemptLimit(int attempts, std::chrono::seconds window) {
  std::lock_guard<std::mutex> lock(attemptsMutex);
  attemptLimit = attempts;
  attemptWindow = window;
}

RegistrationAnswer registerAccount(const std::string& body, const std::string& clientAddress) {
  {
    std::lock_guard<std::mutex> lock(attemptsMutex);
    if (!takeAttempt(clientAddress, Clock::now())) return errorReply(429, "too_many");
  }
  Result<RegistrationRequest> request = requestFromBody(body);
  if (!request.ok() || !isValidMachineID(request.value.machine)) {
    return errorReply(400, "bad_request");
  }
  if (!isValidName(request.value.account)) return errorReply(400, "bad_name");
  if (!isValidPassword(request.value.password)) return errorReply(400, "bad_password");
  // Asked before the costly hash, which a taken name or machine would waste; the unique
  // indices decide between requests that race past this point.
  Result<Conflict> conflict = [&] {
    std::lock_guard<std::mutex> lock(databaseMutex);
    return conflictWith(request.value.account, request.value.machine);
  }();
  if (!conflict.ok()) return storageFailed(conflict.error->message);
  if (conflict.value.taken != Taken::no) return conflictReply(conflict.value);
  Result<Account> account = newAccount(request.value);
  if (!account.ok()) return errorReply(500, "internal");
  std::lock_guard<std::mutex> lock(databaseMutex);
  if (int result = insertAccount(account.value); result != SQLITE_OK) {
    if (!isConstraint(result)) return storageFailed(sqlite3_errmsg(database));
    Result<Conflict> winner = conflictWith(request.value.account, request.value.machine);
    if (!winner.ok()) return storageFailed(winner.error->message);
    // The account that won the race may be gone again already; the name is still the reply.
    return conflictReply(winner.value);
  }
  return RegistrationAnswer{200, nlohmann::json{{"account", account.value.name}}.dump()};
}

void addRegistrationRoute(HttpRoutes& server) {
  server.Post("/register", [](const httplib::Request& req, httplib::Response& res) {
    RegistrationAnswer reply = registerAccount(req.body, req.remote_addr);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
}
