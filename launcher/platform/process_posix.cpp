// Running programs over POSIX: posix_spawn for a program's output, a double fork for a detached
// start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "files.h"
#include "process.h"
#include "system_posix.h"

extern char** environ;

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

using Clock = std::chrono::steady_clock;

// Reads the pipe until every writer has closed it, keeping the first bytes up to the limit; false
// when the deadline comes first.
bool drainPipe(int fd, size_t kept, Clock::time_point deadline, std::string& content) {
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int waited = poll(&ready, 1, static_cast<int>(left.count()));
    if (waited < 0 && errno == EINTR) continue;
    if (waited == 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    content.append(buffer, std::min(static_cast<size_t>(got), kept - content.size()));
  }
}

Result<int> exitCodeOf(int status) {
  if (WIFSIGNALED(status)) return failure("signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

// The child's exit once it has ended, or no value when it is still running at the deadline.
std::optional<Result<int>> waitForChild(pid_t child, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return exitCodeOf(status);
    if (ended < 0 && errno != EINTR) {
      return Result<int>(failure(std::string("wait: ") + std::strerror(errno)));
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the child and whatever it started in its process group, and collects it.
void endChild(pid_t child) {
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  const std::string searchPath = environmentVariable("PATH");
  const std::string current = canonicalFolder(".");
  std::string_view rest = searchPath;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    if (!folder.empty() && folder != "." && canonicalFolder(folder) != current) {
      const std::string candidate = joinPath({folder, name});
      if (isExecutableFile(candidate)) {
        return candidate[0] == '/' ? candidate : canonicalFolder(folder) + "/" + name;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return failure("\"" + name + "\": executable file not found in PATH");
}

Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments,
                                 const OutputRunLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.time;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return failure(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that what it starts can be ended with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv{const_cast<char*>(programPath.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, programPath.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    return failure(systemError("start", programPath, spawned));
  }
  std::string captured;
  const bool drained = drainPipe(output[0], limits.keptOutput, deadline, captured);
  close(output[0]);
  const std::optional<Result<int>> exitCode =
      drained ? waitForChild(child, deadline) : std::nullopt;
  if (!exitCode) {
    endChild(child);
    return failure(unfinishedRunText(limits.time));
  }
  if (!exitCode->ok()) return exitCode->error;
  if (exitCode->value != 0) return failure("exit status " + std::to_string(exitCode->value));
  return captured;
}

// ---- Detached start ----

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

// ---- Running a program in this console ----

Result<int> runInThisConsole(const std::string& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  // No file actions: the child gets this process's standard streams and terminal.
  const int started = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (started != 0) return failure(program + ": " + std::strerror(started));
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failure(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

Status markRunnable(const std::string& path) {
  if (chmod(path.c_str(), 0755) != 0) return failure(path + ": " + std::strerror(errno));
  return std::nullopt;
}
