// The thin layer over the operating system. One implementation per platform is chosen by the
// build: platform_win32.cpp (Win32 API) or platform_posix.cpp (POSIX). Texts are UTF-8 throughout.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"
#include "../path_rules.h"

// ---- Paths and files ----

// The path rules of this platform: "\" with drive letters on Windows, "/" on POSIX.
extern const PathStyle platformPathStyle;

// Joins the non-empty elements with the platform's separator and cleans the result lexically.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Full path of the running executable.
Result<std::string> executablePath();

// USERPROFILE on Windows, HOME on POSIX; empty when unset.
std::string homeFolder();

// True when a file-status query on the path succeeds, whatever kind of entry it names.
bool pathExists(const std::string& path);

Result<std::string> readWholeFile(const std::string& path);

// ---- Streamed files ----

// Hands the file's content to the consumer piece by piece, so that memory stays flat for a file
// of any size; an error when it cannot be opened or read.
Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume);

// A file being written piece by piece.
struct OutputFile {
  std::intptr_t handle = -1;
  std::string path;
};

// Creates the file, or truncates it when it exists (mode 0644 where the platform has modes).
Result<OutputFile> createOutputFile(const std::string& path);
Status writeOutputFile(OutputFile& file, std::string_view bytes);
// Closes, reporting what the system says then (some file systems report write errors only here).
Status closeOutputFile(OutputFile& file);
// Flushes the content to the disk itself, then closes: after this it survives a power cut.
Status syncAndCloseOutputFile(OutputFile& file);
// Closes after a failure, without caring for the content.
void abandonOutputFile(OutputFile& file);

// Creates or truncates the file (mode 0644 where the platform has modes) and writes all bytes.
inline Status writeWholeFile(const std::string& path, std::string_view bytes) {
  Result<OutputFile> file = createOutputFile(path);
  if (!file.ok()) return file.error;
  if (Status error = writeOutputFile(file.value, bytes)) {
    abandonOutputFile(file.value);
    return error;
  }
  return closeOutputFile(file.value);
}

// Renames, replacing a file that stands at the target.
Status renameReplacing(const std::string& from, const std::string& to);
Status removeFile(const std::string& path);

// ---- Console ----

// Writes the bytes to standard output at once; a console gets them converted from UTF-8.
// A failed write is ignored.
void writeStdout(std::string_view utf8);

enum class InputRead { Data, End, Failed };

struct InputChunk {
  InputRead outcome = InputRead::End;
  size_t size = 0;
};

// One read of standard input into the buffer: console text arrives as UTF-8, redirected input
// byte for byte. At a console Ctrl+Z (Ctrl+D on a POSIX terminal) ends the input after the text
// typed before it on that line has been delivered.
InputChunk readStdin(char* buffer, size_t capacity);

// True when standard input is a console whose input mode can be queried.
bool stdinIsConsole();

// The hidden read: starts by switching the console to unechoed, unbuffered input with
// interrupts still processed, reading through a duplicate of the standard-input handle.
// On failure nothing is left changed.
bool beginHiddenInput();

enum class KeyRead { Byte, Nothing, End, Failed };

// One byte of hidden input, as the Windows console delivers it: Enter is 13, backspace 8.
KeyRead readHiddenByte(char& byte);

// Restores the console mode saved by beginHiddenInput and closes the duplicate handle.
void endHiddenInput();

// The console input mode in a printable form, for checking that a hidden read restores it.
std::string describeConsoleInputMode();

// ---- Running a program for its output ----

// The full path of the program found through PATH (and PATHEXT on Windows). Folders of PATH that
// name the current folder are passed over, so that a program planted where the launcher was
// started from is never run in place of the system's own.
Result<std::string> findProgram(const std::string& name);

// Runs the program and waits for it to end: standard input from the null device, standard output
// captured whole, standard error discarded. An exit code other than 0 is the error
// "exit status N".
Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments);

// ---- HTTP ----

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // "http://host:port/path"
  std::vector<HttpHeader> headers;  // only what the caller names, e.g. Content-Type
  std::string body;
};

// Receives the final reply's body piece by piece, compression already undone. Returning false
// stops the transfer; the reply then carries the body error "transfer stopped by the receiver".
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpReply {
  long status = 0;
  // The head arrived but reading the body failed: connection lost, time-out, bad compressed data,
  // or the sink stopped it.
  Status bodyError;
};

// What the backend keeps between requests (its library's session and connections).
struct HttpSession;

struct HttpClient {
  // Overall, per request: from its start until the last byte of the body, redirects included.
  std::chrono::milliseconds timeout{60000};
  // Made at the first request and kept for the whole run, so connections are reused.
  HttpSession* session = nullptr;
};

// The one client of the process.
extern HttpClient httpClient;

// Sends the request through httpClient, following redirects. An error means that no final reply
// head arrived (bad address, name lookup, connection, time-out, too many redirects); its text is
// the library's own. Besides the caller's headers the server sees only the client's own:
// User-Agent, Accept-Encoding (gzip), Content-Length and the like. A proxy comes from HTTP_PROXY or
// http_proxy; NO_PROXY or no_proxy lists hosts that go direct, as localhost and 127.0.0.1 always
// do.
Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink);

// ---- SHA-256 ----

struct Sha256;
struct Sha256Deleter {
  void operator()(Sha256* hash) const;
};
using Sha256Hash = std::unique_ptr<Sha256, Sha256Deleter>;

// A hash in progress; fed with sha256Update, any number of pieces, and spent by sha256Finish.
Sha256Hash sha256Begin();
void sha256Update(Sha256& hash, std::string_view bytes);
std::array<unsigned char, 32> sha256Finish(Sha256& hash);

// ---- Processes ----

// Starts the program with the arguments after its own path (which becomes the first element of
// its argument list), in the working folder, with the launcher's environment and its standard
// input, output and error on the null device. Does not wait for it: the program runs on after the
// launcher ends, and nothing of it is left for the launcher to collect. An error means it did
// not start (missing or unrunnable program, missing working folder); its text is the system's.
Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder);
