#include "dialogue/console.h"

#include "local_state/config.h"

std::string_view text(const Message& message) {
  return cfg.English ? message.english : message.swedish;
}

void printText(std::string_view text) {
  if (!text.empty()) writeStdout(text);
}

std::string joinLineParts(std::initializer_list<std::string> parts) {
  std::string line;
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) line.push_back(' ');
    line += part;
    first = false;
  }
  line.push_back('\n');
  return line;
}

void printPrompt(const Message& prompt) {
  printText(text(prompt));
}

std::string formatMessage(std::string_view format, std::initializer_list<std::string> arguments) {
  std::string out;
  auto next = arguments.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const bool placeholder =
        format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd');
    if (placeholder && next != arguments.end()) {
      out += *next++;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

namespace {

// The one reader over standard input, from the start of the process to its end.
ByteReader stdinReader{readStdin, {}, 4096};

// Length of the white-space character that starts at text[i], or 0 when there is none.
size_t whiteSpaceAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned c = byte(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned c2 = byte(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the last character of text[0, end): a UTF-8 lead byte, or a stray byte on its own.
size_t lastCharacterStart(std::string_view text, size_t end) {
  size_t start = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string trimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = whiteSpaceAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = lastCharacterStart(text, end);
    if (start < begin || whiteSpaceAt(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string readLine(ByteReader& reader) {
  std::string line;
  for (;;) {
    const size_t newline = reader.buffer.find('\n');
    if (newline != std::string::npos) {
      line.append(reader.buffer, 0, newline + 1);
      reader.buffer.erase(0, newline + 1);
      return line;
    }
    line += reader.buffer;
    reader.buffer.clear();
    std::string chunk(reader.capacity, '\0');
    const InputChunk got = reader.source(chunk.data(), chunk.size());
    if (got.outcome != InputRead::data || got.size == 0) return line;
    chunk.resize(got.size);
    reader.buffer = std::move(chunk);
  }
}

std::string ask(const Message& prompt) {
  printPrompt(prompt);
  return trimWhiteSpace(readLine(stdinReader));
}

namespace {

// The keys typed up to Enter, or the error that ended the read before it: end of input before
// any byte, or a failed read.
Result<std::string> collectHiddenKeys() {
  std::string collected;
  for (;;) {
    char byte = 0;
    switch (readHiddenByte(byte)) {
      case KeyRead::byte:
        if (byte == 8) {
          if (!collected.empty()) collected.pop_back();
        } else if (byte == 13) {
          return collected;
        } else if (byte != 10) {
          collected.push_back(byte);
        }
        break;
      case KeyRead::nothing:
        break;
      case KeyRead::end:
        if (collected.empty()) return failure("end of input");
        return collected;
      case KeyRead::failed:
        return failure("console read failed");
    }
  }
}

// The hidden read over the platform's console keys: the bytes collected, or an error when the
// console cannot be switched or the input ended before any byte.
Result<std::string> hiddenRead() {
  if (!beginHiddenInput()) return failure("the console input mode cannot be changed");
  Result<std::string> typed = collectHiddenKeys();
  endHiddenInput();
  return typed;
}

}  // namespace

std::string askSecret(const Message& prompt) {
  printPrompt(prompt);
  if (!stdinIsConsole()) return trimWhiteSpace(readLine(stdinReader));
  const Result<std::string> typed = hiddenRead();
  printLine();
  if (typed.ok()) return trimWhiteSpace(typed.value);
  return trimWhiteSpace(readLine(stdinReader));
}
