/*
 * Reads the accounts table of accounts.sqlite3 in the given folder, opened read-only, and renders
 * every row as pretty-printed JSON in id order. A failure to open, prepare or step never throws;
 * it becomes a short text in angle brackets that carries the path or SQLite's error message. The
 * statement and the database handle are released on every path past the open.
 */
#include "stored_accounts.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

namespace {

// A NULL column gives a null pointer from sqlite3_column_text, and it becomes an empty string
// here, so a NULL salt or hash appears as "".
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::string storedAccounts(const std::string& accountsFolder) {
  const std::string path = accountsFolder + "/accounts.sqlite3";
  sqlite3* database = nullptr;
  // A failed open can still leave a handle allocated, so it is closed before returning. The check
  // also catches a missing file, because read-only mode does not create one.
  if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(database);
    return "<cannot open " + path + ">";
  }
  sqlite3_stmt* statement = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(database,
                         "SELECT name, machine, algorithm, iterations, salt, hash FROM accounts "
                         "ORDER BY id",
                         -1, &statement, nullptr) != SQLITE_OK) {
    result = std::string("<") + sqlite3_errmsg(database) + ">";
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    int step;
    // Any result other than SQLITE_ROW ends the loop. The value is kept so the loop's end can be
    // told apart from a failure partway through.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      list.push_back({{"name", columnText(statement, 0)},
                      {"machine", columnText(statement, 1)},
                      {"algorithm", columnText(statement, 2)},
                      {"iterations", sqlite3_column_int(statement, 3)},
                      {"salt", columnText(statement, 4)},
                      {"hash", columnText(statement, 5)}});
    }
    // A step error discards any rows already gathered and returns the error text in their place.
    result = step == SQLITE_DONE ? nlohmann::ordered_json{{"accounts", list}}.dump(2)
                                 : std::string("<") + sqlite3_errmsg(database) + ">";
  }
  sqlite3_finalize(statement);
  sqlite3_close(database);
  return result;
}
