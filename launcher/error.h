// Error values: every operation that can fail hands back one of these instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string message;
};

// No value means success.
using Status = std::optional<Error>;

inline Status failure(std::string message) {
  return Error{std::move(message)};
}

template <typename T>
struct Result {
  T value{};
  Status error;

  bool ok() const { return !error; }
};

template <typename T>
Result<T> success(T value) {
  return Result<T>{std::move(value), std::nullopt};
}

template <typename T>
Result<T> failed(std::string message) {
  return Result<T>{T{}, Error{std::move(message)}};
}
