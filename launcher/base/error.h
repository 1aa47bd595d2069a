// Error values: every operation that can fail hands back one of these instead of throwing.
//
//   return failure("text");        make an error, as the Status or the Result of an operation
//   return value;                  a Result's value
//   return std::nullopt;           a Status without an error
//   return result.error;           pass the error of a failed Result or a Status on, as it is
//   ignoreError(operation());      pass an error over on purpose; a comment beside it says why
//
// Neither a Status nor a Result may be dropped unlooked-at: the compiler refuses it.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string message;
};

inline Error failure(std::string message) {
  return Error{std::move(message)};
}

// What an operation without a value of its own yields: an error, or none when it went through.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}
  Status(Error error) : error_(std::move(error)) {}

  // True when there is an error.
  explicit operator bool() const { return error_.has_value(); }
  const Error& operator*() const { return *error_; }
  const Error* operator->() const { return &*error_; }

 private:
  std::optional<Error> error_;
};

// A value, or the error that kept it from being made (the value is then T's default).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status error;

  Result(T made) : value(std::move(made)) {}
  Result(Error made) : error(std::move(made)) {}
  // The error of another operation, passed on. A Status without one is a mistake of the caller's,
  // which still must not read as success.
  Result(Status passedOn) : error(std::move(passedOn)) {
    if (!error) error = failure("internal error: no error to pass on");
  }

  bool ok() const { return !error; }
};

// Passes over the outcome of an operation whose failure changes nothing for the caller.
inline void ignoreError(const Status&) {}
template <typename T>
void ignoreError(const Result<T>&) {}
