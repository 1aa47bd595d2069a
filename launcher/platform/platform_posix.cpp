// POSIX implementation of the platform layer, for building, testing and benchmarking on Linux.
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../url_rules.h"
#include "platform.h"

extern char** environ;

const PathStyle platformPathStyle = PathStyle::Posix;

namespace {

std::string systemError(const char* operation, const std::string& path, int code) {
  return std::string(operation) + " " + path + ": " + std::strerror(code);
}

// Saved while a hidden read runs; the launcher has one thread and one hidden read at a time.
struct HiddenState {
  termios savedMode{};
  int duplicate = -1;
};
HiddenState hidden;

}  // namespace

std::string joinPath(std::initializer_list<std::string_view> elements) {
  return joinPathWith(PathStyle::Posix, elements);
}

Result<std::string> executablePath() {
  std::string buffer(4096, '\0');
  const ssize_t size = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (size < 0 || static_cast<size_t>(size) >= buffer.size()) {
    return failed<std::string>(systemError("readlink", "/proc/self/exe", errno));
  }
  buffer.resize(static_cast<size_t>(size));
  return success(buffer);
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::string content;
  const Status read =
      readFileInPieces(path, [&content](std::string_view piece) { content.append(piece); });
  if (read) return Result<std::string>{"", read};
  return success(std::move(content));
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(systemError("open", path, errno));
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    return failure(systemError("read", path, EISDIR));
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      close(fd);
      return failure(systemError("read", path, code));
    }
    if (got == 0) break;
    consume(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  close(fd);
  return std::nullopt;
}

Result<OutputFile> createOutputFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed<OutputFile>(systemError("open", path, errno));
  return success(OutputFile{fd, path});
}

Status writeOutputFile(OutputFile& file, std::string_view bytes) {
  const int fd = static_cast<int>(file.handle);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failure(systemError("write", file.path, errno));
    done += static_cast<size_t>(put);
  }
  return std::nullopt;
}

Status closeOutputFile(OutputFile& file) {
  const int fd = static_cast<int>(file.handle);
  file.handle = -1;
  if (close(fd) != 0) return failure(systemError("close", file.path, errno));
  return std::nullopt;
}

Status syncAndCloseOutputFile(OutputFile& file) {
  if (fsync(static_cast<int>(file.handle)) != 0) {
    const int code = errno;
    abandonOutputFile(file);
    return failure(systemError("sync", file.path, code));
  }
  return closeOutputFile(file);
}

void abandonOutputFile(OutputFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file.handle = -1;
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return failure("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return failure(systemError("remove", path, errno));
  return std::nullopt;
}

void writeStdout(std::string_view utf8) {
  size_t done = 0;
  while (done < utf8.size()) {
    const ssize_t put = write(STDOUT_FILENO, utf8.data() + done, utf8.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

InputChunk readStdin(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {InputRead::Failed, 0};
    if (got == 0) return {InputRead::End, 0};
    return {InputRead::Data, static_cast<size_t>(got)};
  }
}

bool stdinIsConsole() {
  termios mode{};
  return tcgetattr(STDIN_FILENO, &mode) == 0;
}

bool beginHiddenInput() {
  if (tcgetattr(STDIN_FILENO, &hidden.savedMode) != 0) return false;
  termios quiet = hidden.savedMode;
  // Echo and line editing off; signals stay on so that Ctrl+C still interrupts. Enter must arrive
  // as a carriage return, as it does at a Windows console.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_lflag |= ISIG;
  quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return false;
  hidden.duplicate = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (hidden.duplicate < 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &hidden.savedMode);
    return false;
  }
  return true;
}

KeyRead readHiddenByte(char& byte) {
  unsigned char c = 0;
  const ssize_t got = read(hidden.duplicate, &c, 1);
  if (got < 0 && errno == EINTR) return KeyRead::Nothing;
  if (got < 0) return KeyRead::Failed;
  if (got == 0) return KeyRead::End;
  // The terminal's own erase and end-of-file keys take the roles of backspace and Ctrl+Z.
  if (c == hidden.savedMode.c_cc[VEOF]) return KeyRead::End;
  if (c == hidden.savedMode.c_cc[VERASE]) c = 8;
  byte = static_cast<char>(c);
  return KeyRead::Byte;
}

void endHiddenInput() {
  tcsetattr(STDIN_FILENO, TCSANOW, &hidden.savedMode);
  if (hidden.duplicate >= 0) close(hidden.duplicate);
  hidden.duplicate = -1;
}

std::string describeConsoleInputMode() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "iflag=%x lflag=%x", static_cast<unsigned>(mode.c_iflag),
                static_cast<unsigned>(mode.c_lflag));
  return text;
}

// ---- Running a program for its output ----

namespace {

std::string canonicalFolder(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string folder = resolved;
  std::free(resolved);
  return folder;
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Reads the pipe until every writer has closed it.
std::string drainPipe(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

Result<int> waitForChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failed<int>(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return failed<int>("signal " + std::to_string(WTERMSIG(status)));
  return success(WEXITSTATUS(status));
}

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  const char* searchPath = std::getenv("PATH");
  const std::string current = canonicalFolder(".");
  std::string_view rest = searchPath ? searchPath : "";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    if (!folder.empty() && folder != "." && canonicalFolder(folder) != current) {
      const std::string candidate = joinPath({folder, name});
      if (isExecutableFile(candidate)) {
        return success(candidate[0] == '/' ? candidate : canonicalFolder(folder) + "/" + name);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return failed<std::string>("\"" + name + "\": executable file not found in PATH");
}

Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return failed<std::string>(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(programPath.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, programPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    return failed<std::string>(systemError("start", programPath, spawned));
  }
  std::string captured = drainPipe(output[0]);
  close(output[0]);
  const Result<int> exitCode = waitForChild(child);
  if (!exitCode.ok()) return Result<std::string>{"", exitCode.error};
  if (exitCode.value != 0)
    return failed<std::string>("exit status " + std::to_string(exitCode.value));
  return success(std::move(captured));
}

// ---- HTTP over libcurl ----

// One easy handle for the whole run: curl keeps its connections (and name cache) in it.
struct HttpSession {
  CURL* handle = nullptr;
};

HttpClient httpClient;

namespace {

constexpr char userAgent[] = "Emberholt-Launcher/" EMBERHOLT_VERSION;
constexpr long maxRedirects = 9;
constexpr char stoppedByReceiver[] = "transfer stopped by the receiver";

// What the callbacks of one request see. Curl reports the heads of redirects and interim replies
// too; the last head seen tells whether the final reply had begun when a transfer failed.
struct Transfer {
  const BodySink* sink = nullptr;
  bool sinkStopped = false;
  long headStatus = 0;
  bool headHasLocation = false;
  bool headEnded = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    const size_t blank = line.find(' ');
    transfer.headStatus = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    transfer.headHasLocation = false;
    transfer.headEnded = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer.headEnded = true;
  } else if (startsWithNoCase(line, "location:")) {
    transfer.headHasLocation = true;
  }
  return size * count;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  if (!(*transfer.sink)(std::string_view(data, size * count))) {
    transfer.sinkStopped = true;
    return 0;  // anything short of the piece's size makes curl end the transfer
  }
  return size * count;
}

// Whether the last head seen belongs to the reply that the caller receives, rather than to an
// interim reply or a redirect that curl follows (any 3xx with a Location).
bool finalHeadArrived(const Transfer& transfer) {
  if (!transfer.headEnded || transfer.headStatus < 200) return false;
  const bool followed =
      transfer.headStatus >= 300 && transfer.headStatus < 400 && transfer.headHasLocation;
  return !followed;
}

std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

Result<CURL*> keptHandle() {
  if (!httpClient.session) {
    const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (started != CURLE_OK) return failed<CURL*>(curl_easy_strerror(started));
    CURL* handle = curl_easy_init();
    if (!handle) return failed<CURL*>("curl_easy_init failed");
    httpClient.session = new HttpSession{handle};
  }
  return success(httpClient.session->handle);
}

bool names(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (header.name.size() == name.size() && startsWithNoCase(header.name, name)) return true;
  }
  return false;
}

// The caller's headers, and empty entries that switch off curl's own Accept, Expect and (for a
// body without one named) Content-Type, so that the server sees only what the caller names.
curl_slist* headerList(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const HttpHeader& header : request.headers) {
    list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
  }
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!names(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  return list;
}

void setMethod(CURL* handle, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  // POST from memory, so that curl can send the body again after a 307 or 308. Another method
  // keeps its name after every redirect.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  if (request.method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void setProxy(CURL* handle) {
  const std::string proxy = environmentValue("HTTP_PROXY", "http_proxy");
  const std::string direct = directHosts(environmentValue("NO_PROXY", "no_proxy"));
  // An empty proxy text turns off curl's own reading of the environment, which knows only the
  // lower-case http_proxy.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, direct.c_str());
}

}  // namespace

Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink) {
  const Result<CURL*> kept = keptHandle();
  if (!kept.ok()) return Result<HttpReply>{HttpReply{}, kept.error};
  CURL* handle = kept.value;
  // A reset forgets the last request's options but keeps the open connections.
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.sink = &sink;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = headerList(request);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // Curl turns a POST into a body-less GET after 301, 302 and 303 and repeats it after 307 and
  // 308; it counts the redirects it has followed and fails at the one past the limit.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects);
  // Curl's overall time-out runs from the start of the transfer across all redirects.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(httpClient.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  setProxy(handle);
  setMethod(handle, request);

  const CURLcode outcome = curl_easy_perform(handle);
  curl_slist_free_all(headers);

  HttpReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (outcome == CURLE_OK) return success(reply);
  const std::string text = *errorText ? errorText : curl_easy_strerror(outcome);
  if (transfer.sinkStopped) {
    reply.bodyError = failure(stoppedByReceiver);
  } else if (finalHeadArrived(transfer)) {
    reply.bodyError = failure(text);
  } else {
    return failed<HttpReply>(text);
  }
  reply.status = transfer.headStatus;
  return success(reply);
}

// ---- SHA-256 over OpenSSL ----

struct Sha256 {
  EVP_MD_CTX* context = nullptr;
};

void Sha256Deleter::operator()(Sha256* hash) const {
  EVP_MD_CTX_free(hash->context);
  delete hash;
}

Sha256Hash sha256Begin() {
  Sha256Hash hash(new Sha256{EVP_MD_CTX_new()});
  EVP_DigestInit_ex(hash->context, EVP_sha256(), nullptr);
  return hash;
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  EVP_DigestUpdate(hash.context, bytes.data(), bytes.size());
}

std::array<unsigned char, 32> sha256Finish(Sha256& hash) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(hash.context, digest.data(), &size);
  return digest;
}

// ---- Processes ----

namespace {

// What the child sends back through the pipe when it cannot run the program. A successful exec
// closes the pipe (close-on-exec) without a word, so an empty read means the program runs.
struct StartFailure {
  int step;
  int code;
};
enum StartStep { forkStep, nullDeviceStep, chdirStep, execStep };

[[noreturn]] void reportStartFailure(int pipe, StartStep step) {
  const StartFailure reported{step, errno};
  if (write(pipe, &reported, sizeof reported) < 0) {
    // Nothing more can be told; the launcher then takes the start as done.
  }
  _exit(127);
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execInWorkingFolder(int pipe, const char* program, char* const* argv,
                                      const char* workingFolder) {
  const int nullDevice = open("/dev/null", O_RDWR);
  if (nullDevice < 0) reportStartFailure(pipe, nullDeviceStep);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(nullDevice, stream);
  if (nullDevice > STDERR_FILENO) close(nullDevice);
  // Nothing else of the launcher's goes along (a kept HTTP connection, say), as on Windows; the
  // report pipe closes itself at exec.
  if (pipe > STDERR_FILENO) {
    close_range(STDERR_FILENO + 1, static_cast<unsigned>(pipe) - 1, 0);
    close_range(static_cast<unsigned>(pipe) + 1, ~0u, 0);
  }
  if (chdir(workingFolder) != 0) reportStartFailure(pipe, chdirStep);
  execv(program, argv);
  reportStartFailure(pipe, execStep);
}

// The working folder is entered before exec, so a relative program path must not depend on it,
// just as a Windows start resolves the program against the launcher's own folder.
std::string absoluteProgramPath(const std::string& program) {
  if (!program.empty() && program[0] == '/') return program;
  char* current = getcwd(nullptr, 0);
  if (!current) return program;
  std::string absolute = joinPath({current, program});
  std::free(current);
  return absolute;
}

std::string startFailureText(const StartFailure& reported, const std::string& program,
                             const std::string& workingFolder) {
  switch (reported.step) {
    case nullDeviceStep:
      return systemError("open", "/dev/null", reported.code);
    case chdirStep:
      return systemError("chdir", workingFolder, reported.code);
    case execStep:
      return systemError("exec", program, reported.code);
    default:
      return systemError("fork", program, reported.code);
  }
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder) {
  // Everything the children need is made here: after fork they may not allocate.
  const std::string executable = absoluteProgramPath(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return failure(systemError("pipe", program, errno));
  // Two forks: the middle child ends at once and is collected here, so the program becomes a
  // child of init and leaves no zombie behind, however long the launcher waits afterwards. Its own
  // session keeps it apart from the terminal's signals once the launcher has ended.
  const pid_t middle = fork();
  if (middle < 0) {
    const int code = errno;
    close(report[0]);
    close(report[1]);
    return failure(systemError("fork", program, code));
  }
  if (middle == 0) {
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild < 0) reportStartFailure(report[1], forkStep);
    if (grandchild > 0) _exit(0);
    execInWorkingFolder(report[1], executable.c_str(), argv.data(), workingFolder.c_str());
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  StartFailure reported{};
  ssize_t got = 0;
  do {
    got = read(report[0], &reported, sizeof reported);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof reported)) {
    return failure(startFailureText(reported, program, workingFolder));
  }
  return std::nullopt;
}
