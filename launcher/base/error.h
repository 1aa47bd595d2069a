// Error values: every operation that can fail hands back one of these instead of throwing.
//
//   return failure("text");        make an error, as the Status or the Result of an operation
//   return failure("text", kind);  the same, of a kind that callers tell apart (ErrorKind)
//   return value;                  a Result's value
//   return std::nullopt;           a Status without an error
//   return result.error;           pass the error of a failed Result or a Status on, as it is
//   ignoreError(operation());      pass an error over on purpose; a comment beside it says why
//   if (!status.ok()) ...          the one spelling of "it failed", for a Status as for a Result
//   status->kind                   what kind of failure it was, set where the error was made
//
// Neither a Status nor a Result may be dropped unlooked-at: the compiler refuses it.
#pragma once

#include <optional>
#include <string>
#include <utility>

// What a caller may need to know of a failure beyond its text; set where the error is made. A
// kind joins the list when a caller needs to tell it apart.
enum class ErrorKind {
  other,
  notFound,       // nothing stands at the path
  noSpace,        // the disk or the quota is full
  replyTooLarge,  // the reply's head passed the client's bound: another try gets the same
  refusedByRule,  // the receiver stopped a transfer that broke one of its rules
  inUse,          // another program holds the file open in a way that stops the call
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

inline Error failure(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(message), kind};
}

// What an operation without a value of its own yields: an error, or none when it went through.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}
  Status(Error error) : error_(std::move(error)) {}

  // True when it went through, as Result::ok().
  bool ok() const { return !error_.has_value(); }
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
    if (error.ok()) error = failure("internal error: no error to pass on");
  }

  bool ok() const { return error.ok(); }
};

// Passes over the outcome of an operation whose failure changes nothing for the caller.
inline void ignoreError(const Status&) {}
template <typename T>
void ignoreError(const Result<T>&) {}
