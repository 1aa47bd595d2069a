// Running programs over POSIX, each through posix_spawn.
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
#include <system_error>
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

// posix_spawn gives the error of whichever step failed in the child, not the step: it is told
// here by what the parent finds, with the texts of the steps as they are named to the player.
std::string startFailureText(int code, const std::string& program,
                             const std::string& workingFolder) {
  if (access("/dev/null", R_OK | W_OK) != 0) return systemError("open", "/dev/null", errno);
  struct stat folder {};
  if (stat(workingFolder.c_str(), &folder) != 0) return systemError("chdir", workingFolder, errno);
  if (!S_ISDIR(folder.st_mode)) return systemError("chdir", workingFolder, ENOTDIR);
  if (access(workingFolder.c_str(), X_OK) != 0) return systemError("chdir", workingFolder, errno);
  return systemError("exec", program, code);
}

// Collects the program when it ends, so that it leaves no zombie behind however long the launcher
// waits afterwards. Without a thread the zombie stays until the launcher ends, which is all.
void collectWhenItEnds(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder) {
  const std::string executable = absoluteProgramPath(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn shares the launcher's memory with the child until exec rather than copying its
  // page tables, which fork does for every mapped page. The child gets /dev/null for its standard
  // streams and nothing else of the launcher's (a kept HTTP connection, say), as on Windows; its
  // own session keeps it apart from the terminal's signals once the launcher has ended.
  posix_spawn_file_actions_t actions;
  if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
    return failure(systemError("fork", program, code));
  }
  posix_spawnattr_t attributes;
  if (int code = posix_spawnattr_init(&attributes); code != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return failure(systemError("fork", program, code));
  }
  int code = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
  if (code == 0) code = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  if (code == 0) code = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  if (code == 0) code = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (code == 0) code = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  if (code == 0) code = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const bool prepared = code == 0;
  if (prepared) {
    code = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!prepared) return failure(systemError("fork", program, code));
  if (code != 0) return failure(startFailureText(code, program, workingFolder));
  collectWhenItEnds(child);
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
