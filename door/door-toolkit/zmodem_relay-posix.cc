// The Zmodem relay: sz runs on a socketpair, and every byte between it and the caller's line passes through here.
#include "door/door-toolkit/zmodem_relay.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/non_blocking-posix.h"
#include "door/door-toolkit/run_program-posix.h"
#include "door/door-toolkit/signals.h"
#include "door/door-toolkit/telnet.h"
#include "door/door-toolkit/zmodem_opening.h"
#include "door/door-toolkit/zmodem_zrinit.h"

namespace {

constexpr size_t kChunk = 16384;
// How long sz gets to leave after SIGTERM before it is killed.
constexpr int kTermGraceMs = 500;
// A terminal left in its receiver when the door gives up: Zmodem's cancel, CANs and as many backspaces.
constexpr std::string_view kCancel = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

struct Sender {
  pid_t pid = -1;
  int fd = -1;  ///< our end of the socketpair that is sz's standard input and output
};

/// Forks and execs program with argv; its standard error goes to log_fd. False with *err when it could not start.
bool StartSender(const std::string& program, const std::vector<std::string>& argv, int log_fd, Sender* sender,
                 std::string* err) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *err = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  int exec_error[2];  // closed by a successful exec; carries errno otherwise
  if (pipe2(exec_error, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // Its own group, so ending it reaches everything it started; and it must not outlive a killed door on the line
    // (the death signal follows the forking thread, the door's only one).
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);  // the door ignores it; sz should die of a vanished relay
    dup2(sv[1], STDIN_FILENO);
    dup2(sv[1], STDOUT_FILENO);
    if (log_fd < 0 || dup2(log_fd, STDERR_FILENO) < 0) close(STDERR_FILENO);  // never the caller's line
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // whatever the door left open stays with the door
    execv(program.c_str(), args.data());
    const int error = errno;
    (void)!write(exec_error[1], &error, sizeof error);
    _exit(127);
  }
  const int fork_error = errno;
  close(sv[1]);
  close(exec_error[1]);
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(fork_error);
    close(sv[0]);
    close(exec_error[0]);
    return false;
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill
  int error = 0;
  ssize_t n;
  while ((n = read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(exec_error[0]);
  if (n > 0) {
    *err = "cannot run " + program + ": " + strerror(error);
    close(sv[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  sender->pid = pid;
  sender->fd = sv[0];
  return true;
}

enum class Io { Done, Again, Failed };

/// Writes as much of pending as fd takes now and removes it from pending.
Io WriteSome(int fd, std::string* pending) {
  size_t written = 0;
  Io io = Io::Done;
  while (written < pending->size()) {
    const ssize_t n = write(fd, pending->data() + written, pending->size() - written);
    if (n >= 0) {
      written += n;
    } else if (errno != EINTR) {
      io = errno == EAGAIN || errno == EWOULDBLOCK ? Io::Again : Io::Failed;
      break;
    }
  }
  pending->erase(0, written);
  return io;
}

/// Appends what fd has to *into: Done with bytes or at end of file (*eof), Again when nothing was there.
Io ReadSome(int fd, std::string* into, bool* eof) {
  char buffer[kChunk];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into->append(buffer, n);
      return Io::Done;
    }
    if (n == 0) {
      *eof = true;
      return Io::Done;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Again : Io::Failed;
  }
}

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatus(status);
}

/// Ends sz at once: SIGTERM to its group, SIGKILL after a short grace; its last words go nowhere.
int EndSender(const Sender& sender) {
  kill(-sender.pid, SIGTERM);
  bool eof = false;
  std::string discarded;
  // A monotonic timeline of our own: the Clock seam serves the caller's deadlines, this only bounds the grace.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!eof) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= kTermGraceMs) break;
    pollfd pfd = {sender.fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(kTermGraceMs - elapsed));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && ReadSome(sender.fd, &discarded, &eof) == Io::Failed) break;
    discarded.clear();
  }
  if (!eof) kill(-sender.pid, SIGKILL);
  return Reap(sender.pid);
}

int OpenLog(const std::string& stderr_log) {
  int fd = -1;
  if (!stderr_log.empty()) fd = open(stderr_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

enum class RelayEnd { SenderExited, CarrierLost, TimeUp, NoReceiver };

/// Copies between sz and the line, through the line's telnet layer, until sz has exited and its last bytes are out, or
/// the caller is gone.
RelayEnd Relay(Line& line, TelnetFilter& telnet, Clock& clock, const ZmodemSend& send, int sz_fd) {
  const int in_fd = line.InputFd();
  const int out_fd = line.OutputFd();
  ZrinitEscapeFilter zrinit;
  ZmodemOpeningFilter opening;
  const bool hold_opening = send.after_block_request;
  std::string to_sz;
  std::string to_line;  // as it goes on the line: encoded, and the answers telnet owes
  std::string for_terminal;
  std::string from_terminal;
  auto pass_from_terminal = [&](std::string_view bytes) {
    from_terminal.clear();
    zrinit.FromTerminal(bytes, &from_terminal);
    if (hold_opening) {
      opening.FromTerminal(from_terminal, &to_sz);
    } else {
      to_sz += from_terminal;
    }
  };
  std::string incoming = line.TakeBuffered();
  pass_from_terminal(incoming);
  bool sz_eof = false;
  bool sz_input_closed = false;
  int64_t traffic_ms = clock.NowMs();  // when a byte last went to or came from the caller
  auto idle_deadline = [&] { return SaturatingAdd(traffic_ms, send.idle_limit_ms); };

  while (true) {
    if (HangupSignalReceived()) return RelayEnd::CarrierLost;
    const int64_t now = clock.NowMs();
    if (now >= send.deadline_ms) return RelayEnd::TimeUp;
    // A caller who takes nothing and sends nothing all that while has stopped reading, or is gone.
    if (now >= idle_deadline()) return RelayEnd::CarrierLost;
    // A terminal that honours the request always starts its receiver, perhaps after a pause of its own; one that has
    // not by now is not going to, and an ordinary download instead would land outside its icon directory.
    if (hold_opening && opening.Waiting() && now >= send.zrinit_deadline_ms) return RelayEnd::NoReceiver;

    const size_t unsent = to_line.size();
    if (!to_line.empty() && WriteSome(out_fd, &to_line) == Io::Failed) return RelayEnd::CarrierLost;
    if (to_line.size() < unsent) traffic_ms = now;
    if (!to_sz.empty() && !sz_input_closed && WriteSome(sz_fd, &to_sz) == Io::Failed) sz_input_closed = true;
    if (sz_input_closed) to_sz.clear();  // sz is leaving; its end of file follows
    if (sz_eof && to_line.empty()) return RelayEnd::SenderExited;

    enum { kLineIn, kLineOut, kSender, kHangup, kCount };
    pollfd fds[kCount] = {};
    // Once sz is gone the line is not read any more: what the caller sends next belongs to the door.
    fds[kLineIn] = {sz_eof || to_sz.size() >= kChunk ? -1 : in_fd, POLLIN, 0};
    fds[kLineOut] = {out_fd, static_cast<short>(to_line.empty() ? 0 : POLLOUT), 0};
    short sz_events = 0;
    if (to_line.size() < kChunk) sz_events |= POLLIN;
    if (!to_sz.empty()) sz_events |= POLLOUT;
    fds[kSender] = {sz_eof ? -1 : sz_fd, sz_events, 0};
    fds[kHangup] = {HangupSignalFd(), POLLIN, 0};

    int64_t wait_ms = std::min(send.deadline_ms, idle_deadline()) - now;
    if (hold_opening && opening.Waiting()) wait_ms = std::min(wait_ms, send.zrinit_deadline_ms - now);
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait_ms, 0, INT_MAX));
    if (poll(fds, kCount, timeout) < 0) {
      if (errno == EINTR) continue;
      return RelayEnd::CarrierLost;
    }

    // sz first: a caller who hangs up right after the last bytes still had a complete transfer.
    if (fds[kSender].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      incoming.clear();
      if (ReadSome(sz_fd, &incoming, &sz_eof) == Io::Failed) sz_eof = true;
      for_terminal.clear();
      if (hold_opening) {
        opening.FromSender(incoming, &for_terminal, &to_sz);
      } else {
        for_terminal = incoming;
      }
      telnet.Encode(for_terminal, &to_line);
    }
    if (sz_eof) continue;
    if (fds[kLineIn].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      bool eof = false;
      std::string wire;
      const Io io = ReadSome(in_fd, &wire, &eof);
      if (io == Io::Failed || eof) return RelayEnd::CarrierLost;
      if (!wire.empty()) traffic_ms = clock.NowMs();
      incoming.clear();
      telnet.Decode(wire, &incoming, &to_line);
      pass_from_terminal(incoming);
    }
    if (fds[kLineOut].revents & (POLLERR | POLLHUP | POLLNVAL)) return RelayEnd::CarrierLost;
  }
}

}  // namespace

ProgramResult SendZmodemOverLine(Line& line, Clock& clock, const ZmodemSend& send, const std::string& stderr_log) {
  ProgramResult result;
  if (line.InputFd() < 0 || line.OutputFd() < 0) {
    result.error = "the line has no descriptors to relay a Zmodem send over";
    return result;
  }
  const std::string sz = FindOnPath("sz");
  if (sz.empty()) {
    result.error = "sz (lrzsz) not found on PATH";
    return result;
  }
  // Binary and with control characters escaped (links that turn LF into CR LF); a 4 KB window, so terminals that
  // cannot hold the sender back over TCP are not overrun. No -q: with standard error on a file sz prints no progress,
  // only the reason when a transfer fails.
  std::vector<std::string> argv = {"sz", "-b", "-e", "-w", "4096"};
  if (send.overwrite) argv.push_back("-y");
  if (send.paths.empty()) {
    result.error = "no file to send";
    return result;
  }
  for (const std::string& given : send.paths) {
    std::error_code ec;
    // Absolute, so a name beginning with "-" is never read as an option.
    const std::string path = std::filesystem::absolute(given, ec).string();
    if (ec) {
      result.error = "cannot resolve " + given + ": " + ec.message();
      return result;
    }
    argv.push_back(path);
  }

  const int log_fd = OpenLog(stderr_log);
  Sender sender;
  const bool started = StartSender(sz, argv, log_fd, &sender, &result.error);
  if (log_fd >= 0) close(log_fd);
  if (!started) return result;
  result.ran = true;

  TelnetFilter as_is(TelnetMode::Off);
  TelnetFilter& telnet = line.Telnet() ? *line.Telnet() : as_is;
  RelayEnd end;
  {
    NonBlocking in(line.InputFd());
    NonBlocking out(line.OutputFd());
    NonBlocking own(sender.fd);
    end = Relay(line, telnet, clock, send, sender.fd);
    if (end == RelayEnd::TimeUp) {
      std::string cancel;
      telnet.Encode(kCancel, &cancel);
      WriteSome(line.OutputFd(), &cancel);
    }
  }
  if (end == RelayEnd::SenderExited) {
    result.exit_status = Reap(sender.pid);
  } else if (end == RelayEnd::NoReceiver) {
    result.exit_status = EndSender(sender);
    result.error = "was given up: the terminal did not start its Zmodem receiver after the block-transfer request";
  } else {
    result.exit_status = EndSender(sender);
    result.carrier_lost = true;
  }
  close(sender.fd);
  return result;
}
