// Running one program from an argument vector with fork and exec: no shell, no stray descriptors.
#include "door/door-toolkit/run_program-posix.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/dos_files.h"
#include "door/door-toolkit/signals.h"

// Starts a program from an argument vector and waits for it while watching the caller. RunProgram
// chains StartProgram, which arranges descriptors, signals and a process group, and WaitProgram,
// which polls for the program's exit, a hang-up or the deadline and then reaps the child. The
// group's id equals the child's pid, so one signal can reach the program and its helpers.
extern char** environ;

namespace {

constexpr int kEndGraceMs = 2000;
// A forked child reaches its exec in milliseconds (tens of them under an emulator); one that has not after this long
// never will.
constexpr int kStartLimitMs = 5000;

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

/// Ends a child that never became its program, and its group, at once: nothing of the program ran that could want
/// to finish. A child that does not die within the grace time (stuck in the kernel) is left to the system.
void KillUnstartedChild(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd exited = {pidfd, POLLIN, 0};
    while (poll(&exited, 1, kEndGraceMs) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  int status;
  while (waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) < 0 && errno == EINTR) {
  }
}

/// Waits for the child's report on report_fd: end of file once it has become the program (exec closed the pipe),
/// or its errno. The wait ends as every wait for the caller does, on a hang-up (SIGHUP, SIGTERM, the watched line)
/// and at the watch's deadline, and after kStartLimitMs in any case: then the child is killed and false returned
/// with *why, and *carrier_lost for a hang-up. *child_error is 0 when it became the program.
bool AwaitChildReport(pid_t pid, int report_fd, const RunWatch& watch, int* child_error, bool* carrier_lost,
                      std::string* why) {
  timespec started = {};
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited_ms = (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1'000'000;
    int64_t timeout_ms = kStartLimitMs - waited_ms;
    bool at_deadline = false;
    if (watch.clock && watch.deadline_ms != std::numeric_limits<int64_t>::max()) {
      const int64_t left_ms = watch.deadline_ms - watch.clock->NowMs();
      at_deadline = left_ms <= timeout_ms;
      timeout_ms = std::min(timeout_ms, left_ms);
    }
    const bool hung_up = HangupSignalReceived();
    if (hung_up || timeout_ms <= 0) {
      KillUnstartedChild(pid);
      *carrier_lost = hung_up;
      *why = hung_up      ? "the caller hung up before it started"
             : at_deadline ? "the caller's time ran out before it started"
                           : "the system had not started it after " + std::to_string(kStartLimitMs / 1000) +
                                 " seconds; it was ended";
      return false;
    }
    pollfd fds[3] = {{report_fd, POLLIN, 0}, {HangupSignalFd(), POLLIN, 0}, {watch.line_fd, POLLRDHUP, 0}};
    const int ready = poll(fds, 3, static_cast<int>(std::min<int64_t>(timeout_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      *why = std::strerror(errno);
      KillUnstartedChild(pid);
      return false;
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      *child_error = 0;
      ssize_t got;
      while ((got = read(report_fd, child_error, sizeof *child_error)) < 0 && errno == EINTR) {
      }
      if (got == 0) return true;
      if (got != sizeof *child_error) *child_error = EIO;
      return true;
    }
    if (ready > 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      KillUnstartedChild(pid);
      *carrier_lost = true;
      *why = "the caller hung up before it started";
      return false;
    }
  }
}

/// In the forked child: standard descriptors, signals, group and directory as the program gets them, then exec.
/// On a failure its errno goes to report_fd and the child ends.
[[noreturn]] void BecomeProgram(const char* path, char* const* args, const RunSpec& spec, const char* log,
                                const char* directory, int report_fd, int highest_fd) {
  // Signals the door catches or ignores are the program's own again, and none is blocked.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number : {SIGPIPE, SIGHUP, SIGTERM, SIGINT}) sigaction(signal_number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A door started without standard descriptors may have got the pipe there; it must survive their dup2.
  if (report_fd <= STDERR_FILENO) report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // A group of its own, so ending it on a hang-up ends whatever it started too.
  bool ok = setpgid(0, 0) == 0;
  if (ok) {
    const int input = spec.stdin_fd >= 0 ? spec.stdin_fd : open("/dev/null", O_RDONLY);
    ok = input >= 0 && dup2(input, STDIN_FILENO) == STDIN_FILENO;
  }
  if (ok) {
    const int output_log = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    ok = output_log >= 0 && dup2(output_log, STDERR_FILENO) == STDERR_FILENO;
  }
  if (ok) ok = dup2(spec.stdout_fd >= 0 ? spec.stdout_fd : STDERR_FILENO, STDOUT_FILENO) == STDOUT_FILENO;
  // Whatever the board left open (its sockets, the caller's line) is not the program's business. The report pipe is
  // close-on-exec already, so marking every other descriptor so leaves it open until the exec.
  if (ok && close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd <= highest_fd; ++fd) {
      if (fd != report_fd) close(fd);
    }
  }
  if (ok && directory) ok = chdir(directory) == 0;
  if (ok) execve(path, args, environ);
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report_fd, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::string FindInPath(const std::string& name, std::string_view path_list) {
  while (true) {
    const size_t colon = path_list.find(':');
    const std::string dir(path_list.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (StatusOf(candidate).file && access(candidate.c_str(), X_OK) == 0) return candidate;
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

bool StartProgram(const std::vector<std::string>& argv, const RunSpec& spec, pid_t* pid, std::string* err,
                  bool* carrier_lost) {
  *carrier_lost = false;
  if (argv.empty() || argv[0].empty()) {
    *err = "no program named";
    return false;
  }
  // Everything the child needs is made here: between fork and exec it may only call what is async-signal-safe.
  const std::string path = argv[0].find('/') == std::string::npos ? FindOnPath(argv[0]) : argv[0];
  if (path.empty()) {
    *err = "cannot run " + argv[0] + ": " + std::strerror(ENOENT);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const char* log = spec.output_log.empty() ? "/dev/null" : spec.output_log.c_str();
  const char* directory = spec.directory.empty() ? nullptr : spec.directory.c_str();
  rlimit files = {};
  const int highest_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536)) - 1
                             : 1023;

  // The child reports why it could not become the program through a close-on-exec pipe: exec closes it unwritten.
  // (posix_spawn learns this through memory it shares with the child, which an emulated vfork does not share.)
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *err = "cannot run " + argv[0] + ": " + std::strerror(errno);
    return false;
  }
  *pid = fork();
  if (*pid < 0) {
    const int fork_error = errno;
    close(report[0]);
    close(report[1]);
    *err = "cannot run " + argv[0] + ": " + std::strerror(fork_error);
    return false;
  }
  if (*pid == 0) {
    BecomeProgram(path.c_str(), args.data(), spec, log, directory, report[1], highest_fd);
  }
  // Its group exists from here on, whenever the child gets to making it: a child given up before that still goes
  // with its group. (Once it has become the program this fails, harmlessly.)
  setpgid(*pid, *pid);
  close(report[1]);
  int child_error = 0;
  std::string why;
  const bool reported = AwaitChildReport(*pid, report[0], spec.watch, &child_error, carrier_lost, &why);
  close(report[0]);
  if (reported && child_error == 0) return true;
  if (reported) {
    int status;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    why = std::strerror(child_error);
  }
  *err = "cannot run " + argv[0] + ": " + why;
  return false;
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
  bool carrier_lost = false;
  if (!StartProgram(argv, spec, &pid, &err, &carrier_lost)) {
    ProgramResult result;
    result.error = err;
    result.carrier_lost = carrier_lost;
    return result;
  }
  return WaitProgram(pid, spec.watch);
}
