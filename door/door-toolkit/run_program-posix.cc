// Running one program from an argument vector with posix_spawn: no shell, no stray descriptors.
#include "door/door-toolkit/run_program-posix.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/door-toolkit/signals.h"

// Starts a program from an argument vector and waits for it while watching the caller. RunProgram
// chains StartProgram, which arranges descriptors, signals and a process group, and WaitProgram,
// which polls for the program's exit, a hang-up or the deadline and then reaps the child. The
// group's id equals the child's pid, so one signal can reach the program and its helpers.
extern char** environ;

namespace {

constexpr int kEndGraceMs = 2000;

/// Asks the program's group to end, and forces it when it has not ended within the grace time.
void EndProgramGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  pollfd exited = {pidfd, POLLIN, 0};
  int ready;
  while ((ready = poll(&exited, 1, kEndGraceMs)) < 0 && errno == EINTR) {
  }
  // Zero means the whole 2000 ms passed without an exit. The child has not been reaped yet, so its
  // pid still belongs to it.
  if (ready == 0) kill(-pid, SIGKILL);
  close(pidfd);
}

}  // namespace

// Returns the first executable regular file, searching left to right, or "" when there is none. An
// empty entry means the current directory: "/a::/b" with "sz" tries "/a/sz", "./sz", then "/b/sz".
std::string FindInPath(const std::string& name, std::string_view path_list) {
  while (true) {
    const size_t colon = path_list.find(':');
    const std::string dir(path_list.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    path_list.remove_prefix(colon + 1);
  }
}

// Only an unset PATH gets the fallback; one set to nothing stays empty, which FindInPath reads as
// the current directory.
std::string ProgramPathList() {
  const char* path = getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string FindOnPath(const std::string& name) { return FindInPath(name, ProgramPathList()); }

bool StartProgram(const std::vector<std::string>& argv, const RunSpec& spec, pid_t* pid, std::string* err) {
  if (argv.empty() || argv[0].empty()) {
    *err = "no program named";
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const char* log = spec.output_log.empty() ? "/dev/null" : spec.output_log.c_str();
  // File actions run in the order added. Opening the log before the directory change resolves a
  // relative log path against the door's own directory.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (spec.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
  } else {
    // Standard error must be open by now, since standard output becomes a copy of it and both
    // append through one open file.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  // Whatever the board left open (its sockets, the caller's line) is not the program's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!spec.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.directory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, so without this a program could inherit a deaf ear
  // to SIGTERM or SIGPIPE.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so ending it on a hang-up ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  const int failed = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    *err = "cannot run " + argv[0] + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

// Once the group has been told to end, ended skips the polling, and the loop goes on to waitpid so
// the child is still reaped.
ProgramResult WaitProgram(pid_t pid, const RunWatch& watch) {
  ProgramResult result;
  result.ran = true;
  // Without a pidfd (an old kernel) only the signals are watched, through waitpid's EINTR.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool watching = pidfd >= 0;
  bool ended = false;
  int status = 0;
  for (;;) {
    if (!ended && HangupSignalReceived()) {
      EndProgramGroup(pid);
      ended = true;
      result.carrier_lost = true;
    }
    if (watching && !ended) {
      int timeout_ms = -1;
      if (watch.clock && watch.deadline_ms != std::numeric_limits<int64_t>::max()) {
        const int64_t left_ms = watch.deadline_ms - watch.clock->NowMs();
        if (left_ms <= 0) {
          EndProgramGroup(pid);
          ended = true;
          result.error = "was given up: it ran longer than the caller can wait";
          continue;
        }
        timeout_ms = static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
      }
      // Only a hang-up of the line is asked for: what the caller types meanwhile waits in the line.
      pollfd fds[3] = {{pidfd, POLLIN, 0}, {HangupSignalFd(), POLLIN, 0}, {watch.line_fd, POLLRDHUP, 0}};
      // Passing all three entries is fine even when a descriptor is -1, because poll ignores
      // negative ones.
      const int ready = poll(fds, 3, timeout_ms);
      if (ready < 0 && errno != EINTR) watching = false;
      if (ready > 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        EndProgramGroup(pid);
        ended = true;
        result.carrier_lost = true;
        continue;
      }
      // A timeout, an interruption or a readable signal descriptor goes back to the top, where the
      // signal and the deadline are checked again.
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    }
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      result.exit_status = -1;
      result.error = std::string("lost track of the program: ") + std::strerror(errno);
      return result;
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  // A program killed by SIGKILL (9) reports 137, and one ended by SIGTERM (15) reports 143.
  if (WIFSIGNALED(status)) result.exit_status = 128 + WTERMSIG(status);
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunSpec& spec) {
  pid_t pid;
  std::string err;
  if (!StartProgram(argv, spec, &pid, &err)) {
    ProgramResult result;
    result.error = err;
    return result;
  }
  return WaitProgram(pid, spec.watch);
}
