/*
 * Runs the launcher for the end-to-end tests and builds the texts they compare against.
 * runLauncher copies the built program, or the one RunOptions names, into the test folder.
 * runProgram then forks it with stdin read from a scratch file, collects stdout and stderr through
 * pipes, and kills the whole process group at the deadline. Paths, keys and expected texts come
 * from environment variables, so one test build serves both plain runs and Wine runs.
 * LauncherFolder lays out a data folder and a client folder and writes its settings as the config
 * file that its run reads.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string launcherExecutable() {
  const std::string path = environmentValue("EMBERHOLT_LAUNCHER");
  if (path.empty()) throw std::runtime_error("EMBERHOLT_LAUNCHER is not set");
  return path;
}

// Makes one read per call and appends what came. It marks the pipe closed on end of file or on any
// error but EINTR, which includes EAGAIN once the descriptor is non-blocking; that is what ends
// the final drain loops in runProgram.
void drainInto(int fd, std::string& sink, bool& open) {
  char buffer[65536];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    open = false;  // closed, or nothing more to read without waiting
  }
}

}  // namespace

// The launcher counts as secure whenever a test signing key is given at all; the key's content is
// not looked at here.
bool secureLauncher() {
  return !environmentValue("EMBERHOLT_TEST_SIGNING_KEY").empty();
}

bool selfUpdatingLauncher() {
  return secureLauncher() && !environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY").empty();
}

std::string testCertificate(const std::string& name) {
  return environmentValue("EMBERHOLT_TEST_CERTS") + "/" + name;
}

std::string testSigningKey() {
  return environmentValue("EMBERHOLT_TEST_SIGNING_KEY");
}

RunOptions trustingTheTestAuthority(RunOptions options) {
  // Under Wine the variable is left out, so there the launcher gets no test authority through it.
  if (!underWine()) options.environment["SSL_CERT_FILE"] = testCertificate("ca.pem");
  return options;
}

bool underWine() {
  return !environmentValue("EMBERHOLT_RUNNER").empty();
}

std::string launcherPath(const std::string& linuxPath) {
  if (!underWine()) return linuxPath;
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string launcherFileName() {
  return fs::path(launcherExecutable()).filename().string();
}

// mkdtemp fills in the XXXXXX in place, which is why it is given the string's own buffer; it fails
// with an exception rather than leaving path empty.
TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "emberholt-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

// Owner permissions are added back first, since tests remove write permission from folders inside;
// errors are ignored so that the destructor never throws.
TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

// Binary mode keeps the bytes as given, and a stream that failed on open or on write throws rather
// than leaving a short file unnoticed.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string instead of throwing, so callers that care
// use fileExists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

void makeFolders(const std::string& path) {
  fs::create_directories(path);
}

// Checks every 50 ms, so it may return up to that much after the file appears; it returns false
// once the given seconds have passed.
bool awaitFile(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fileExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void installClassicUOStandIn(const std::string& folder) {
  const std::string standIn = environmentValue("EMBERHOLT_FAKE_CLASSICUO");
  if (standIn.empty()) throw std::runtime_error("EMBERHOLT_FAKE_CLASSICUO is not set");
  const std::string program = folder + "/ClassicUO.exe";
  fs::copy_file(standIn, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
}

// Input comes from a file rather than a pipe, so the program reads end of input after
// options.input instead of waiting for more.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  TempFolder scratch;
  const std::string inputPath = scratch / "stdin";
  writeFile(inputPath, options.input);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A group of its own lets the timeout's kill(-child) also reach helper processes the program
    // starts.
    setpgid(0, 0);
    const int input = open(inputPath.c_str(), O_RDONLY);
    dup2(input, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    for (int fd : {input, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    // 126 marks a failed chdir and 127 a failed execvp, which searches PATH when argv[0] has no
    // slash.
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.environment) {
      // "<unset>" removes a variable the test process has, where any other value sets or replaces
      // it.
      if (value == "<unset>") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write ends so that a read end reports end of file once every process
  // holding the other end has closed it.
  close(outPipe[1]);
  close(errPipe[1]);

  // Wait for the child itself, not for the pipes to close: under Wine, helper processes that the
  // first start spawns inherit the pipes and outlive the program.
  RunResult result;
  bool outOpen = true, errOpen = true;
  int status = 0;
  bool exited = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (!exited) {
    // A timed-out run is killed with its whole group and reaped; its exitStatus is not set from
    // the signal.
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    // poll skips entries whose descriptor is -1, so closed pipes drop out; the 20 ms wait bounds
    // how late the child's exit is noticed.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, 20);
    if (fds[0].revents) drainInto(outPipe[0], result.out, outOpen);
    if (fds[1].revents) drainInto(errPipe[0], result.err, errOpen);
    exited = waitpid(child, &status, WNOHANG) == child;
  }
  // What the child wrote before it ended is in the pipes now.
  for (int fd : {outPipe[0], errPipe[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
  while (outOpen) drainInto(outPipe[0], result.out, outOpen);
  while (errOpen) drainInto(errPipe[0], result.err, errOpen);
  close(outPipe[0]);
  close(errPipe[0]);
  // Only a normal exit sets exitStatus; a child ended by a signal leaves the field as RunResult
  // starts it.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// The copy is made only when none is in the folder, so later runs reuse it, and the launcher and
// its test copy keep their own file names side by side. argv comes out as startedThrough..., then
// the Wine runner if there is one, then the copy.
RunResult runLauncher(const std::string& folder, const RunOptions& options) {
  const std::string built = options.executable.empty() ? launcherExecutable() : options.executable;
  const std::string copy = folder + "/" + fs::path(built).filename().string();
  if (!fileExists(copy)) {
    fs::copy_file(built, copy);
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  }
  RunOptions run = options;
  if (run.workingFolder.empty()) run.workingFolder = folder;
  std::vector<std::string> argv = {copy};
  if (underWine()) argv.insert(argv.begin(), environmentValue("EMBERHOLT_RUNNER"));
  argv.insert(argv.begin(), options.startedThrough.begin(), options.startedThrough.end());
  return runProgram(argv, run);
}

// Binding to port 0 lets the kernel choose a free loopback port, which is read back with
// getsockname before the socket is closed.
int unusedLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  return ntohs(address.sin_port);
}

// Only backslash and double quote are escaped; every other character, control characters included,
// is copied unchanged.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Keys, their order, the two-space indent and the missing final newline are fixed here, since
// tests compare this text with what the launcher saves.
std::string configFile(const Settings& s) {
  return "{\n  \"server\": " + jsonString(s.server) +
         ",\n  \"game_port\": " + std::to_string(s.gamePort) +
         ",\n  \"api_port\": " + std::to_string(s.apiPort) +
         ",\n  \"uo_path\": " + jsonString(s.uoPath) +
         ",\n  \"classicuo_path\": " + jsonString(s.classicUOPath) +
         ",\n  \"account\": " + jsonString(s.account) +
         ",\n  \"english\": " + (s.english ? "true" : "false") + "\n}";
}

// The settings take the folders in the form the launcher sees, so under Wine they hold Z: paths.
LauncherFolder::LauncherFolder(const std::string& dataFolderName)
    : dataFolderName_(dataFolderName) {
  makeFolders(dataFolder());
  makeFolders(classicUOFolder());
  writeFile(dataFolder() + "/hues.mul", "hues");
  writeFile(classicUOFolder() + "/ClassicUO.exe", "");
  settings.uoPath = launcherPath(dataFolder());
  settings.classicUOPath = launcherPath(classicUOFolder());
}

void LauncherFolder::writeConfig() const {
  writeFile(configPath(), configFile(settings));
}

RunResult LauncherFolder::run(const RunOptions& options) const {
  return runLauncher(folder.path, options);
}

std::string expectedShardName() {
  const std::string name = environmentValue("EMBERHOLT_EXPECTED_SHARD_NAME");
  return name.empty() ? "Emberholt" : name;
}

// A set but non-numeric variable makes std::stoll throw instead of falling back.
long long expectedDefaultPort(const char* variable, long long fallback) {
  const std::string port = environmentValue(variable);
  return port.empty() ? fallback : std::stoll(port);
}

long long expectedDefaultGamePort() {
  return expectedDefaultPort("EMBERHOLT_EXPECTED_GAME_PORT", 2593);
}

long long expectedDefaultAPIPort() {
  return expectedDefaultPort("EMBERHOLT_EXPECTED_API_PORT", 2594);
}

// An empty or unset title variable gives the built-in title; the rule line is put above and below
// it.
std::string bannerText() {
  std::string title = environmentValue("EMBERHOLT_EXPECTED_BANNER_TITLE");
  if (title.empty()) title = "     E M B E R H O L T";
  const std::string rule = "==============================\n";
  return rule + title + "\n" + rule;
}

std::string menuText(bool english) {
  if (english) {
    return "\n1) Play\n2) Create account\n3) Update game files\n"
           "4) Change language / Byt sprak\n5) Quit\n> ";
  }
  return "\n1) Spela\n2) Skapa konto\n3) Uppdatera spelfiler\n"
         "4) Byt sprak / Change language\n5) Avsluta\n> ";
}

// Drops each stretch from an occurrence of prefix through the end of its line and its newline. For
// example, with text "a X1\nb\nX2" and prefix "X", the result is "a b\n".
std::string withoutLineTails(const std::string& text, const std::string& prefix) {
  std::string kept;
  size_t start = 0;
  for (size_t found; (found = text.find(prefix, start)) != std::string::npos;) {
    kept.append(text, start, found - start);
    const size_t end = text.find('\n', found);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  kept.append(text, start, std::string::npos);
  return kept;
}
