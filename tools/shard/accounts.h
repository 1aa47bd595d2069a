// Player accounts: the registration rules, the attempt limit and the accounts file.
#pragma once

#include <chrono>
#include <string>

#include "http_routes.h"

#include "error.h"

// Reads the accounts file in the folder (creating the folder); a file that exists but cannot be
// read is an error, so that a damaged file is never overwritten with an empty list.
Status openAccountStore(const std::string& folder);

void setAttemptLimit(int attempts, std::chrono::seconds window);

struct RegistrationReply {
  int status = 200;
  std::string body;
};

// The whole registration decision for one request body from one client address.
RegistrationReply registerAccount(const std::string& body, const std::string& clientAddress);

void addRegistrationRoute(HttpRoutes& server);
