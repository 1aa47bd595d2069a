// What the service stored in an accounts folder, read from its database as another program (a
// game server) reads it: the rows of the accounts table, in the order they were made.
#pragma once

#include <string>

// As {"accounts":[{"name":...,"machine":...,"algorithm":...,"iterations":N,"salt":...,
// "hash":...}]} indented by two; a text in angle brackets when the database cannot be read.
std::string storedAccounts(const std::string& accountsFolder);
