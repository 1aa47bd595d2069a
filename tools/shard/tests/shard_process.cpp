/*
 * Launches the service binary, or the tests' own server, as a child process, learns the port it
 * chose from the first line it prints, and stops it with SIGTERM and then SIGKILL. It also runs
 * the binary once as a command, either with its outputs on pipes or on a pseudo-terminal.
 * startServer builds the argument vector, spawns through posix_spawn and reads the port with
 * firstLine. stopShard and exitStatusOf reap the child through waitForExit, so each wait ends
 * within a fixed limit. ShardProcess holds only a pid and a port, so each started process must be
 * passed to stopShard by its caller.
 */
#include "shard_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so that each child gets this process's environment.
extern char** environ;

namespace {

// Kept in milliseconds because poll takes its timeout as an int count of milliseconds.
constexpr int startLimitMilliseconds = 10000;
constexpr auto stopLimit = std::chrono::seconds(10);
constexpr auto commandLimit = std::chrono::seconds(120);
const std::string listeningPrefix = "listening on ";

// Reads up to the first line break, giving up when the limit passes or the pipe closes.
std::string firstLine(int fd) {
  std::string line;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(startLimitMilliseconds);
  // A read can return part of a line. If the first read brings only "listening on 127.", the loop
  // polls again with whatever time is left.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  // When no line break arrived before the limit or the end of the pipe, find gives npos and
  // everything read so far is returned.
  return line.substr(0, line.find('\n'));
}

// The exit status goes to exitStatus when given (-1 for an end by a signal).
bool waitForExit(pid_t pid, std::chrono::seconds limit, int* exitStatus = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG keeps the loop from blocking, so the deadline is checked about every 20 ms.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

namespace {

// wrapper runs before the program, as strace or prlimit do, with the program as its command.
Result<ShardProcess> startServer(const std::vector<std::string>& wrapper, const char* program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& errorFile) {
  // The order is wrapper, then program, then "--port 0" so the system picks a free port, then the
  // caller's arguments. For example, the prlimit wrapper gives "/usr/bin/prlimit --as=N -- program
  // --port 0 ...".
  std::vector<std::string> all = wrapper;
  all.insert(all.end(), {program, "--port", "0"});
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers point into all, which must stay unchanged until posix_spawn has returned.
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeEnds[2];
  // Both ends are close-on-exec, so the child keeps only the write end that adddup2 places on its
  // standard output.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return failure(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  // With no errorFile, the child inherits this process's standard error.
  if (!errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ShardProcess shard;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as the wrapper's first
  // element and the built-in executables are.
  int spawned = posix_spawn(&shard.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // The parent's write end has already been closed. Without that, firstLine would never see end of
  // file from an exited child and would wait out the full limit.
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return failure(std::strerror(spawned));
  }
  std::string line = firstLine(pipeEnds[0]);
  ::close(pipeEnds[0]);
  size_t colon = line.rfind(':');
  if (line.rfind(listeningPrefix, 0) != 0 || colon == std::string::npos) {
    // The child is stopped before returning the failure, so no process is left running.
    stopShard(shard);
    return failure("no listening line, got \"" + line + "\"");
  }
  shard.port = std::atoi(line.c_str() + colon + 1);
  return shard;
}

}  // namespace

Result<ShardProcess> startShard(const std::vector<std::string>& arguments,
                                const std::string& errorFile,
                                const std::vector<std::string>& wrapper) {
  return startServer(wrapper, EMBERHOLT_SHARD_EXE, arguments, errorFile);
}

Result<ShardProcess> startShardWithin(size_t addressSpaceBytes,
                                      const std::vector<std::string>& arguments) {
  // "--" ends prlimit's own options, so the program and its arguments are passed on unchanged.
  return startShard(arguments, "",
                    {"/usr/bin/prlimit", "--as=" + std::to_string(addressSpaceBytes), "--"});
}

Result<ShardProcess> startTestServer(const std::vector<std::string>& arguments) {
  return startServer({}, EMBERHOLT_TEST_SERVER_EXE, arguments, "");
}

bool stopShard(ShardProcess& shard) {
  // A pid of -1 means never started or already stopped. Nothing is signalled and the call counts
  // as success.
  if (shard.pid <= 0) return true;
  ::kill(shard.pid, SIGTERM);
  // The result reports only whether SIGTERM was enough; after SIGKILL the child is still reaped,
  // but false is returned.
  bool ended = waitForExit(shard.pid, stopLimit);
  if (!ended) {
    ::kill(shard.pid, SIGKILL);
    waitForExit(shard.pid, stopLimit);
  }
  // Resetting the pid makes a second call a no-op, as the fixtures rely on in TearDown.
  shard.pid = -1;
  return ended;
}

std::string makeTemporaryFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "emberholt-shard-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the buffer passed is pattern.data(). On
  // failure the result is an empty string.
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
}

void removeFolder(const std::string& path) {
  std::error_code ignored;
  // The error_code overload keeps a missing folder or a failed removal from throwing.
  std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // When the file cannot be opened, nothing is copied and the result is an empty string.
  content << in.rdbuf();
  return content.str();
}

namespace {

// The pointers stay valid only while the strings in all are neither changed nor moved.
std::vector<char*> argumentVector(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads the outputs until the child has closed them or the time is up; errFd may be -1.
void collectOutputs(int outFd, int errFd, CommandResult& result) {
  auto deadline = std::chrono::steady_clock::now() + commandLimit;
  // An errFd of -1 is never polled, so the terminal case reads one descriptor only.
  std::vector<pollfd> open{{outFd, POLLIN, 0}};
  if (errFd >= 0) open.push_back({errFd, POLLIN, 0});
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout lets the deadline be checked. Timeouts and poll errors both just start
    // the next round.
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!open[i].revents) continue;
      char buffer[65536];
      ssize_t got = ::read(open[i].fd, buffer, sizeof buffer);
      // End of file or a read error drops the descriptor. The loop breaks because erase shifts the
      // later entries down, and the next poll works on the shortened list.
      if (got <= 0) {
        open.erase(open.begin() + static_cast<long>(i));
        break;
      }
      (open[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(got));
    }
  }
}

int exitStatusOf(pid_t pid) {
  int exitStatus = -1;
  // The status is the exit code, or -1 if a signal ended the child. A child still running after
  // commandLimit is killed, reaped, and reported as -1.
  if (!waitForExit(pid, commandLimit, &exitStatus)) {
    ::kill(pid, SIGKILL);
    waitForExit(pid, stopLimit);
  }
  return exitStatus;
}

}  // namespace

CommandResult runShardCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{EMBERHOLT_SHARD_EXE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argumentVector(all);
  int outPipe[2], errPipe[2];
  CommandResult result;
  // When a pipe cannot be made, the default result is returned: empty outputs and exitStatus -1.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from the null device, so a command that reads input sees end of file at
  // once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both outputs are drained before waiting for the exit. Waiting first could hang a child that
  // blocks on a full pipe.
  if (spawned == 0) collectOutputs(outPipe[0], errPipe[0], result);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (spawned == 0) result.exitStatus = exitStatusOf(pid);
  return result;
}

std::string runShardInTerminal(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{EMBERHOLT_SHARD_EXE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argumentVector(all);
  int terminal = -1;
  // The child's standard input, output and error are all on the new terminal, and the parent reads
  // its other side.
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "<forkpty failed>";
  // Only execv and _exit run in the child. The argument vector was built before the fork, and 127
  // is the exit code when exec fails.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  CommandResult result;
  // The terminal reports the end of the child's side as an error rather than end of file.
  collectOutputs(terminal, -1, result);
  ::close(terminal);
  // The status is thrown away; this call only reaps the child, or kills it after the limit.
  exitStatusOf(pid);
  return result.out;
}
