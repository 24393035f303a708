// The caller's line on POSIX: standard input and output, an inherited socket or an inherited serial terminal.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/system_files.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/connect_line.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/non_blocking-posix.h"
#include "door/door-toolkit/signals.h"

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kArrivedLimit = 16 * kReadChunk;

// A Zmodem header or subpacket that goes out while an earlier write is not yet acknowledged is held back by Nagle's
// algorithm until it is, and a peer with nothing to say acknowledges only after its delayed-acknowledgement time
// (40 ms or more on Linux): a stall on every small icon on a board that relays over a TCP socket of its own. So what
// the door writes on a TCP line goes at once. Like TCP_QUICKACK it changes when segments leave, never the bytes.
void SendAtOnce(int fd) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class PosixLine : public Line {
 public:
  PosixLine(int in_fd, int out_fd, LineKind kind, Clock* clock);
  ~PosixLine() override { Release(); }

  LineRead ReadByte(int64_t deadline_ms, char* byte) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override;
  bool AwaitSent(int64_t deadline_ms) override;
  void LimitWrites(int64_t stall_limit_ms, int64_t deadline_ms) override {
    stall_limit_ms_ = stall_limit_ms;
    write_deadline_ms_ = deadline_ms;
  }
  std::string TakeBuffered() override;
  std::string TakeArrived() override;
  int InputFd() const override { return in_fd_; }
  int OutputFd() const override { return out_fd_; }
  std::unique_ptr<LineStream> OpenStream() override;
  void Release() override;

 private:
  enum class Fill { Data, TimedOut, Gone };
  /// Waits until deadline_ms for bytes from the caller and appends them to in_.
  Fill FillInput(int64_t deadline_ms);
  /// Sends out_ whole; short writes and interruptions are retried, a caller who takes nothing within the limits
  /// counts as gone.
  bool SendAll();
  /// True while the caller can still be there: no hang-up signal, and DCD up on a serial line.
  bool CarrierUp();
  /// Notices a hang-up that no read has seen yet (the peer closed, the terminal hung up).
  void ProbeHangup();
  void MakeRaw();
  /// After each read from a TCP line the door holds: acknowledge what came at once.
  void AcknowledgeAtOnce();
  bool HungUp() {
    if (!hung_up_ && !CarrierUp()) hung_up_ = true;
    return hung_up_;
  }

  int in_fd_;
  int out_fd_;
  LineKind kind_;
  Clock* clock_;
  bool out_is_socket_ = false;
  bool quick_ack_ = false;  ///< a TCP socket, however it came: what the door reads is acknowledged at once
  short hangup_events_ = POLLHUP | POLLERR | POLLNVAL;
  std::string out_;
  std::string in_;
  size_t in_read_ = 0;  ///< how much of in_ has been read
  int64_t stall_limit_ms_ = std::numeric_limits<int64_t>::max();
  int64_t write_deadline_ms_ = std::numeric_limits<int64_t>::max();
  bool hung_up_ = false;
  std::optional<termios> saved_tty_;
};

PosixLine::PosixLine(int in_fd, int out_fd, LineKind kind, Clock* clock)
    : in_fd_(in_fd), out_fd_(out_fd), kind_(kind), clock_(clock) {
  struct stat st;
  out_is_socket_ = fstat(out_fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  if (fstat(in_fd_, &st) == 0 && S_ISSOCK(st.st_mode)) {
    hangup_events_ |= POLLRDHUP;
    int protocol = 0;
    socklen_t length = sizeof protocol;
    // Also on standard input: inetd-style boards hand the caller's TCP connection over as the door's stdio.
    quick_ack_ = getsockopt(in_fd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
  }
  // Programs the door runs must not inherit the caller's connection by accident.
  if (kind_ != LineKind::Stdio) fcntl(in_fd_, F_SETFD, fcntl(in_fd_, F_GETFD) | FD_CLOEXEC);
  if (out_is_socket_) SendAtOnce(out_fd_);
  MakeRaw();
}

void PosixLine::MakeRaw() {
  termios tty;
  if (!isatty(in_fd_) || tcgetattr(in_fd_, &tty) != 0) return;
  saved_tty_ = tty;
  // Boards hand doors a cooked pty with echo: the door does its own echo and line ends.
  tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  tty.c_oflag &= ~OPOST;
  tty.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  if (kind_ == LineKind::Serial) {
    // DCD dropping then hangs the line up (seen by poll), and leaving does not drop DTR.
    tty.c_cflag &= ~(CLOCAL | HUPCL);
  }
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  tcsetattr(in_fd_, TCSANOW, &tty);
}

// A terminal answers a group of file queries in several small writes, and with Nagle's algorithm on (SyncTERM) each
// one after the first waits until the door has acknowledged the last. Linux delays that acknowledgement by 40 ms or
// more while the door has nothing to send back, and leaves quick acknowledgement by itself, so it is asked for again
// after every read. It changes only how soon this end acknowledges, never the bytes, so it is safe on a socket the
// door was handed as standard input too.
void PosixLine::AcknowledgeAtOnce() {
#ifdef TCP_QUICKACK
  if (!quick_ack_) return;
  const int on = 1;
  setsockopt(in_fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void PosixLine::Release() {
  if (!hung_up_) SendAll();
  if (saved_tty_) {
    tcsetattr(in_fd_, TCSADRAIN, &*saved_tty_);
    saved_tty_.reset();
  }
}

bool PosixLine::CarrierUp() {
  if (HangupSignalReceived()) return false;
  if (kind_ != LineKind::Serial) return true;
  int bits = 0;
  return ioctl(in_fd_, TIOCMGET, &bits) != 0 || (bits & TIOCM_CAR) != 0;
}

LineRead PosixLine::ReadByte(int64_t deadline_ms, char* byte) {
  for (;;) {
    if (in_read_ < in_.size()) {
      *byte = in_[in_read_++];
      return LineRead::Byte;
    }
    in_.clear();
    in_read_ = 0;
    if (HungUp() || !SendAll()) return LineRead::Hangup;
    switch (FillInput(deadline_ms)) {
      case Fill::Data:
        break;
      case Fill::TimedOut:
        return LineRead::TimedOut;
      case Fill::Gone:
        hung_up_ = true;
        return LineRead::Hangup;
    }
  }
}

PosixLine::Fill PosixLine::FillInput(int64_t deadline_ms) {
  for (;;) {
    if (!CarrierUp()) return Fill::Gone;
    const int64_t left_ms = deadline_ms - clock_->NowMs();
    const int timeout_ms = left_ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
    pollfd fds[2] = {{in_fd_, static_cast<short>(POLLIN | hangup_events_), 0}, {HangupSignalFd(), POLLIN, 0}};
    const int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fill::Gone;
    }
    if (ready == 0) {
      if (timeout_ms == 0) return Fill::TimedOut;
      continue;  // poll may wake a little early; the deadline decides
    }
    if (fds[1].revents != 0) return Fill::Gone;
    if (fds[0].revents & POLLIN) {
      char chunk[kReadChunk];
      const ssize_t got = read(in_fd_, chunk, sizeof chunk);
      if (got > 0) {
        AcknowledgeAtOnce();
        in_.append(chunk, static_cast<size_t>(got));
        return Fill::Data;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return Fill::Gone;  // end of file, or EIO from a hung-up terminal
    }
    if (fds[0].revents & hangup_events_) return Fill::Gone;
  }
}

bool PosixLine::Write(std::string_view bytes) {
  if (HungUp()) return false;
  out_.append(bytes);
  return true;
}

bool PosixLine::SendAll() {
  if (out_.empty()) return !hung_up_;
  // Non-blocking, so that a caller who stops reading cannot hold the door in a write.
  std::optional<NonBlocking> non_blocking;
  if (!out_is_socket_) non_blocking.emplace(out_fd_);
  size_t done = 0;
  int64_t progress_ms = -1;  // when the caller last took bytes; -1 = not waited yet
  while (done < out_.size()) {
    if (HangupSignalReceived()) {
      hung_up_ = true;
      break;
    }
    const char* data = out_.data() + done;
    const size_t size = out_.size() - done;
    const ssize_t sent =
        out_is_socket_ ? send(out_fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : write(out_fd_, data, size);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      progress_ms = -1;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t now_ms = clock_->NowMs();
      if (progress_ms < 0) progress_ms = now_ms;
      const int64_t give_up_ms = std::min(SaturatingAdd(progress_ms, stall_limit_ms_), write_deadline_ms_);
      if (now_ms >= give_up_ms) {
        hung_up_ = true;
        break;
      }
      pollfd fds[2] = {{out_fd_, POLLOUT, 0}, {HangupSignalFd(), POLLIN, 0}};
      poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(give_up_ms - now_ms, INT_MAX)));
      continue;
    }
    hung_up_ = true;  // EPIPE, ECONNRESET, EIO: the caller is gone
    break;
  }
  out_.clear();
  return !hung_up_;
}

void PosixLine::ProbeHangup() {
  pollfd fd = {in_fd_, hangup_events_, 0};
  while (poll(&fd, 1, 0) < 0 && errno == EINTR) {
  }
  if (fd.revents & hangup_events_) hung_up_ = true;
}

bool PosixLine::Flush() {
  if (HungUp() || !SendAll()) return false;
  ProbeHangup();
  return !hung_up_;
}

bool PosixLine::AwaitSent(int64_t deadline_ms) {
  constexpr int kCheckMs = 10;
  if (!Flush()) return false;
  // TIOCOUTQ on a terminal, SIOCOUTQ (the same request) on a socket: what the door wrote and the other end has not
  // taken yet. A pipe or file answers nothing, and has nothing queued that the door could wait for.
  for (int queued = 0; ioctl(out_fd_, TIOCOUTQ, &queued) == 0 && queued > 0;) {
    const int64_t left_ms = deadline_ms - clock_->NowMs();
    if (left_ms <= 0) return true;
    pollfd fds[2] = {{in_fd_, hangup_events_, 0}, {HangupSignalFd(), POLLIN, 0}};
    const int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left_ms, kCheckMs)));
    if (ready > 0 || HangupSignalReceived()) {
      hung_up_ = true;
      return false;
    }
  }
  return true;
}

std::string PosixLine::TakeArrived() {
  std::string arrived = TakeBuffered();
  // A caller who keeps sending must not keep the door reading: what comes after this much is read later.
  while (arrived.size() < kArrivedLimit) {
    pollfd fd = {in_fd_, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return arrived;
    char chunk[kReadChunk];
    const ssize_t got = read(in_fd_, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      hung_up_ = true;
      return arrived;
    }
    AcknowledgeAtOnce();
    arrived.append(chunk, static_cast<size_t>(got));
  }
  return arrived;
}

std::unique_ptr<LineStream> PosixLine::OpenStream() {
  SendAll();
  return OpenConnectionStream(in_fd_, out_fd_);
}

std::string PosixLine::TakeBuffered() {
  std::string taken = in_.substr(in_read_);
  in_.clear();
  in_read_ = 0;
  return taken;
}

}  // namespace

bool IsNumericAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

LineChoice ChooseLine(int comm_type, int handle) {
  if (handle < 0 || (comm_type != 1 && comm_type != 2)) return {};
  LineChoice stdio;
  struct stat st;
  if (fstat(handle, &st) != 0) {
    stdio.refused = "descriptor " + std::to_string(handle) + ": " + strerror(errno);
    return stdio;
  }
  if (comm_type == 2 && S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
      return {LineKind::Socket, handle, false, ""};
    }
    stdio.refused = "descriptor " + std::to_string(handle) + " is a socket, but not a stream socket";
    return stdio;
  }
  if (comm_type == 1 && isatty(handle)) return {LineKind::Serial, handle, false, ""};
  std::string kind;
  int64_t size = 0;
  if (!OpenFileKind(handle, &kind, &size) || kind.empty()) kind = "an ordinary file";
  stdio.refused =
      "descriptor " + std::to_string(handle) + " is " + kind + ", not " + (comm_type == 2 ? "a socket" : "a terminal");
  return stdio;
}

bool StandardHandlesCanBeTheLine() { return true; }

namespace {

/// One attempt on one address, waiting until deadline; *error says why it failed.
Connect ConnectTo(const addrinfo& address, std::chrono::steady_clock::time_point deadline, int* fd,
                  std::string* error) {
  const int s = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *error = strerror(errno);
    return Connect::Failed;
  }
  int failure = connect(s, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
  while (failure == EINPROGRESS || failure == EINTR) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = ETIMEDOUT;
      break;
    }
    pollfd fds[2] = {{s, POLLOUT, 0}, {HangupSignalFd(), POLLIN, 0}};
    const int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (HangupSignalReceived() || (ready > 0 && fds[1].revents != 0)) {
      close(s);
      return Connect::Interrupted;
    }
    if (ready > 0) {
      socklen_t length = sizeof failure;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
    }
  }
  if (failure != 0) {
    *error = strerror(failure);
    close(s);
    return Connect::Failed;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  *fd = s;
  return Connect::Made;
}

}  // namespace

Connect ConnectNumericHost(const std::string& numeric_host, const std::string& port,
                           std::chrono::steady_clock::time_point deadline, int* fd, std::string* error) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const int looked_up = getaddrinfo(numeric_host.c_str(), port.c_str(), &hints, &addresses);
  if (looked_up != 0) {
    *error = gai_strerror(looked_up);
    return Connect::Failed;
  }
  Connect connected = Connect::Failed;
  for (const addrinfo* a = addresses; a && connected == Connect::Failed; a = a->ai_next) {
    connected = ConnectTo(*a, deadline, fd, error);
  }
  freeaddrinfo(addresses);
  return connected;
}

namespace {

/// The descriptors in non-blocking mode for as long as the stream lasts.
class FdStream : public LineStream {
 public:
  FdStream(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd), in_mode_(in_fd), out_mode_(out_fd) {}

  Io WriteSome(std::string* pending) override {
    size_t written = 0;
    Io io = Io::Done;
    while (written < pending->size()) {
      const ssize_t n = write(out_fd_, pending->data() + written, pending->size() - written);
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

  Io ReadSome(std::string* into) override {
    char buffer[16384];
    ssize_t n;
    while ((n = read(in_fd_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
      return Io::Done;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::Again : Io::Failed;
  }

  void Wait(bool for_write, int64_t timeout_ms) override {
    pollfd fds[3] = {{in_fd_, POLLIN, 0}, {HangupSignalFd(), POLLIN, 0}, {out_fd_, POLLOUT, 0}};
    poll(fds, for_write ? 3 : 2, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX)));
  }

 private:
  int in_fd_;
  int out_fd_;
  NonBlocking in_mode_;
  NonBlocking out_mode_;
};

}  // namespace

std::unique_ptr<LineStream> OpenConnectionStream(int in_fd, int out_fd) {
  return std::make_unique<FdStream>(in_fd, out_fd);
}

std::unique_ptr<Line> OpenLine(const LineChoice& choice, Clock* clock) {
  if (choice.kind == LineKind::Stdio || choice.fd < 0) {
    return std::make_unique<PosixLine>(STDIN_FILENO, STDOUT_FILENO, LineKind::Stdio, clock);
  }
  return std::make_unique<PosixLine>(choice.fd, choice.fd, choice.kind, clock);
}
