// The console dialogue: output forms, message pairs, the standard-input reader and the prompts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "platform/console_io.h"

// One message in both languages; the text printed is chosen by cfg.English when it is printed.
// Every text the launcher prints is one, those that read alike in both languages included; a
// value goes into a message only through a placeholder of the formatted form, or follows it as a
// further part of a line.
struct Message {
  std::string_view english;
  std::string_view swedish;
};

std::string_view text(const Message& message);

// ---- output forms: line, prompt and formatted ----

// A part of a line, or an argument of a formatted message: a message, a text, a decimal number
// or an error's message text.
inline std::string linePart(std::string_view text) {
  return std::string(text);
}
inline std::string linePart(const Message& message) {
  return std::string(text(message));
}
inline std::string linePart(const Error& error) {
  return error.message;
}
template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
std::string linePart(Number number) {
  return std::to_string(number);
}

// Writes the texts as they are, at once.
void printText(std::string_view text);

// Line: the parts with one blank between each two, then a line feed.
std::string joinLineParts(std::initializer_list<std::string> parts);

template <typename... Parts>
void printLine(const Parts&... parts) {
  printText(joinLineParts({linePart(parts)...}));
}

// Prompt: the message's text as it is, with nothing added.
void printPrompt(const Message& prompt);

// "%s" and "%d" replaced in order by the arguments, already written as text; nothing added.
std::string formatMessage(std::string_view format, std::initializer_list<std::string> arguments);

// Formatted: the message's placeholders filled in order; nothing added, so that a line ends only
// where the message holds its line feed.
template <typename... Arguments>
void printFormatted(const Message& format, const Arguments&... arguments) {
  printText(formatMessage(text(format), {linePart(arguments)...}));
}

// ---- input ----

// Removes Unicode white space from both ends; bytes that are not valid UTF-8 stay.
std::string trimWhiteSpace(std::string_view text);

// A buffered reader over a byte source: standard input, or a test's bytes.
struct ByteReader {
  std::function<InputChunk(char*, size_t)> source;
  std::string buffer;  // bytes read but not yet handed out
  size_t capacity = 4096;
};

// Bytes up to and including the next line feed; at end of input or a read error, what came
// before it. The end or the error is not passed on.
std::string readLine(ByteReader& reader);

// Writes the prompt and yields the next line, trimmed; empty at end of input.
std::string ask(const Message& prompt);

// As ask, but at a console the answer is not shown while it is typed.
std::string askSecret(const Message& prompt);
