// Player accounts: the registration rules, the attempt limit and the accounts database.
#pragma once

#include <chrono>
#include <string>

#include "http_routes.h"

#include "base/error.h"

// Opens (or makes) the accounts database in the folder, creating the folder, and takes in the
// folder's accounts.json of earlier versions once. A database that cannot be opened, or an
// accounts.json to take in that cannot be read, is an error: the service must not start on
// an empty list while accounts exist.
Status openAccountStore(const std::string& folder);

void setAttemptLimit(int attempts, std::chrono::seconds window);

struct RegistrationAnswer {
  int status = 200;
  std::string body;
};

// The whole registration decision for one request body from one client address.
RegistrationAnswer registerAccount(const std::string& body, const std::string& clientAddress);

void addRegistrationRoute(HttpRoutes& server);
