// The caller's line on Windows: the socket a board hands over (DOOR32.SYS comm type 2, --line fd:N), one the door
// connects itself (--line connect:), standard handles that are a socket, or the console in a local visit.
//
// Every read and write of a socket is overlapped, with an event to wait on beside the hang-up event and a time
// limit, so that nothing waits without a deadline and the socket's own mode, which the board shares, is never
// changed. Where Winsock knows the socket its own calls are used; a handle that Winsock in this process does not
// know as a socket (an inherited one under wine answers WSAENOTSOCK to every Winsock call) is read and written with
// ReadFile and WriteFile, which Windows takes on a socket handle too.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "common/wide_text-windows.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/connect_line.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/signals-windows.h"
#include "door/door-toolkit/signals.h"

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kArrivedLimit = 16 * kReadChunk;
constexpr size_t kWriteChunk = 65536;

void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

DWORD WaitMs(int64_t ms) { return ms <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1)); }

/// True when Winsock in this process takes handle for a stream socket.
bool WinsockKnows(SOCKET socket) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 && type == SOCK_STREAM;
}

/// True when handle is a socket: one Winsock knows, or a handle of a pipe's file type that is no named pipe (what an
/// inherited socket looks like to a process whose Winsock does not know it).
bool IsSocketHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags)) return false;
  if (WinsockKnows(reinterpret_cast<SOCKET>(handle))) return true;
  return GetFileType(handle) == FILE_TYPE_PIPE && !GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr);
}

/// One socket's overlapped reads and writes, one of each under way at most.
class SocketChannel {
 public:
  explicit SocketChannel(HANDLE handle) : handle_(handle), winsock_(WinsockKnows(reinterpret_cast<SOCKET>(handle))) {
    read_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~SocketChannel() {
    // Cancelled and waited for: the system must be done with the buffers before they go.
    for (auto [busy, operation] : {std::pair{reading_, &read_}, std::pair{writing_, &write_}}) {
      if (!busy) continue;
      CancelIoEx(handle_, operation);
      DWORD ignored = 0;
      GetOverlappedResult(handle_, operation, &ignored, TRUE);
    }
    CloseHandle(read_.hEvent);
    CloseHandle(write_.hEvent);
  }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  enum class Done { Yes, No, Gone };

  HANDLE ReadEvent() const { return read_.hEvent; }
  HANDLE WriteEvent() const { return write_.hEvent; }
  bool Writing() const { return writing_; }

  /// Starts a read when none is under way; false when the socket is gone.
  bool StartRead() {
    if (reading_) return true;
    ResetEvent(read_.hEvent);
    bool started;
    if (winsock_) {
      WSABUF buffer = {static_cast<ULONG>(sizeof read_buffer_), read_buffer_};
      DWORD flags = 0;
      started = WSARecv(reinterpret_cast<SOCKET>(handle_), &buffer, 1, nullptr, &flags,
                        reinterpret_cast<WSAOVERLAPPED*>(&read_), nullptr) == 0 ||
                WSAGetLastError() == WSA_IO_PENDING;
    } else {
      started =
          ReadFile(handle_, read_buffer_, sizeof read_buffer_, nullptr, &read_) || GetLastError() == ERROR_IO_PENDING;
    }
    reading_ = started;
    return started;
  }

  /// Whether the read under way has ended, without waiting: its bytes appended to *into (Yes), still under way or
  /// none started (No), or the end of the connection (Gone).
  Done ReadDone(std::string* into) {
    if (!reading_) return Done::No;
    DWORD got = 0;
    if (!Finished(&read_, &got)) return StillUnderWay() ? Done::No : (reading_ = false, Done::Gone);
    reading_ = false;
    if (got == 0) return Done::Gone;
    into->append(read_buffer_, got);
    return Done::Yes;
  }

  /// Starts writing the front of *pending (taken from it) when no write is under way; false when the socket is gone.
  bool StartWrite(std::string* pending) {
    if (writing_ || pending->empty()) return true;
    const size_t take = std::min(pending->size(), kWriteChunk);
    write_buffer_.assign(*pending, 0, take);
    pending->erase(0, take);
    return StartWriteBuffer();
  }

  /// Whether the write under way has ended, without waiting: Yes when all of it is out, No while it is under way,
  /// Gone when it failed.
  Done WriteDone() {
    if (!writing_) return Done::Yes;
    DWORD sent = 0;
    if (!Finished(&write_, &sent)) return StillUnderWay() ? Done::No : (writing_ = false, Done::Gone);
    writing_ = false;
    if (sent == 0 && !write_buffer_.empty()) return Done::Gone;
    write_buffer_.erase(0, sent);
    // A send that took only part goes on with the rest.
    if (!write_buffer_.empty()) return StartWriteBuffer() ? Done::No : Done::Gone;
    return Done::Yes;
  }

  /// Gives the writes under way until give_up_ms on clock's timeline; false when they did not end, or failed.
  bool FinishWrites(Clock* clock, int64_t give_up_ms) {
    for (;;) {
      switch (WriteDone()) {
        case Done::Yes:
          return true;
        case Done::Gone:
          return false;
        case Done::No:
          break;
      }
      const int64_t now_ms = clock->NowMs();
      if (now_ms >= give_up_ms || HangupSignalReceived()) return false;
      WaitFor(write_.hEvent, give_up_ms - now_ms);
    }
  }

  /// Waits at most timeout_ms for event or the hang-up event.
  static void WaitFor(HANDLE event, int64_t timeout_ms) {
    const HANDLE hangup = HangupSignalEvent();
    const HANDLE events[2] = {event, hangup};
    WaitForMultipleObjects(hangup ? 2 : 1, events, FALSE, WaitMs(timeout_ms));
  }

 private:
  bool StartWriteBuffer() {
    ResetEvent(write_.hEvent);
    bool started;
    if (winsock_) {
      WSABUF buffer = {static_cast<ULONG>(write_buffer_.size()), write_buffer_.data()};
      started = WSASend(reinterpret_cast<SOCKET>(handle_), &buffer, 1, nullptr, 0,
                        reinterpret_cast<WSAOVERLAPPED*>(&write_), nullptr) == 0 ||
                WSAGetLastError() == WSA_IO_PENDING;
    } else {
      started = WriteFile(handle_, write_buffer_.data(), static_cast<DWORD>(write_buffer_.size()), nullptr, &write_) ||
                GetLastError() == ERROR_IO_PENDING;
    }
    writing_ = started;
    return started;
  }

  bool Finished(OVERLAPPED* operation, DWORD* bytes) {
    if (winsock_) {
      DWORD flags = 0;
      return WSAGetOverlappedResult(reinterpret_cast<SOCKET>(handle_), reinterpret_cast<WSAOVERLAPPED*>(operation),
                                    bytes, FALSE, &flags);
    }
    return GetOverlappedResult(handle_, operation, bytes, FALSE);
  }

  bool StillUnderWay() const {
    return winsock_ ? WSAGetLastError() == WSA_IO_INCOMPLETE : GetLastError() == ERROR_IO_INCOMPLETE;
  }

  HANDLE handle_;
  bool winsock_;
  OVERLAPPED read_ = {};
  OVERLAPPED write_ = {};
  bool reading_ = false;
  bool writing_ = false;
  char read_buffer_[kReadChunk];
  std::string write_buffer_;
};

/// The stream of a socket's channel: the line's own, or one of its own for a socket given bare.
class SocketStream : public LineStream {
 public:
  explicit SocketStream(SocketChannel* channel) : channel_(channel) {}
  explicit SocketStream(std::unique_ptr<SocketChannel> owned) : owned_(std::move(owned)), channel_(owned_.get()) {}

  Io WriteSome(std::string* pending) override {
    for (;;) {
      switch (channel_->WriteDone()) {
        case SocketChannel::Done::Gone:
          return Io::Failed;
        case SocketChannel::Done::No:
          return Io::Again;
        case SocketChannel::Done::Yes:
          break;
      }
      if (pending->empty()) return Io::Done;
      if (!channel_->StartWrite(pending)) return Io::Failed;
    }
  }

  Io ReadSome(std::string* into) override {
    if (!channel_->StartRead()) return Io::Failed;
    switch (channel_->ReadDone(into)) {
      case SocketChannel::Done::Yes:
        return Io::Done;
      case SocketChannel::Done::No:
        return Io::Again;
      case SocketChannel::Done::Gone:
        break;
    }
    return Io::Failed;
  }

  void Wait(bool for_write, int64_t timeout_ms) override {
    if (!channel_->StartRead()) return;
    const HANDLE hangup = HangupSignalEvent();
    HANDLE events[3] = {channel_->ReadEvent()};
    DWORD count = 1;
    if (hangup) events[count++] = hangup;
    if (for_write && channel_->Writing()) events[count++] = channel_->WriteEvent();
    WaitForMultipleObjects(count, events, FALSE, WaitMs(timeout_ms));
  }

 private:
  std::unique_ptr<SocketChannel> owned_;
  SocketChannel* channel_;
};

/// A connection of Winsock's, or a socket handle it does not know.
class SocketLine : public Line {
 public:
  SocketLine(HANDLE handle, bool owned, Clock* clock)
      : handle_(handle), owned_(owned), clock_(clock), channel_(handle) {
    // Programs the door runs must not inherit the caller's connection by accident. The flag belongs to this
    // process's handle, not to the board's.
    SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 0);
    // Nagle's algorithm would hold each small write back until the last is acknowledged, and a peer with nothing to
    // say acknowledges late (200 ms on Windows): what the door writes goes at once. Only where Winsock knows the
    // socket; a handle it does not know (an inherited one under wine) keeps the board's setting.
    if (WinsockKnows(reinterpret_cast<SOCKET>(handle_))) {
      const BOOL on = TRUE;
      setsockopt(reinterpret_cast<SOCKET>(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
    }
  }
  ~SocketLine() override {
    Release();
    // Only a connection the door made itself is closed: an inherited one is the board's.
    if (owned_) closesocket(reinterpret_cast<SOCKET>(handle_));
  }

  LineRead ReadByte(int64_t deadline_ms, char* byte) override {
    for (;;) {
      if (in_read_ < in_.size()) {
        *byte = in_[in_read_++];
        return LineRead::Byte;
      }
      in_.clear();
      in_read_ = 0;
      if (HungUp() || !SendAll()) return LineRead::Hangup;
      if (!channel_.StartRead()) return Gone();
      switch (channel_.ReadDone(&in_)) {
        case SocketChannel::Done::Yes:
          continue;
        case SocketChannel::Done::Gone:
          return Gone();
        case SocketChannel::Done::No:
          break;
      }
      const int64_t left_ms = deadline_ms - clock_->NowMs();
      if (left_ms <= 0) return LineRead::TimedOut;
      SocketChannel::WaitFor(channel_.ReadEvent(), left_ms);
    }
  }

  bool Write(std::string_view bytes) override {
    if (HungUp()) return false;
    out_.append(bytes);
    return true;
  }

  bool Flush() override {
    if (HungUp() || !SendAll()) return false;
    // A hang-up that no read has seen yet: a read under way that has ended with nothing.
    if (channel_.ReadDone(&in_) == SocketChannel::Done::Gone) hung_up_ = true;
    return !hung_up_;
  }

  void LimitWrites(int64_t stall_limit_ms, int64_t deadline_ms) override {
    stall_limit_ms_ = stall_limit_ms;
    write_deadline_ms_ = deadline_ms;
  }

  std::string TakeBuffered() override {
    std::string taken = in_.substr(in_read_);
    in_.clear();
    in_read_ = 0;
    return taken;
  }

  std::string TakeArrived() override {
    std::string arrived = TakeBuffered();
    // A caller who keeps sending must not keep the door reading: what comes after this much is read later.
    while (arrived.size() < kArrivedLimit && channel_.StartRead()) {
      const SocketChannel::Done done = channel_.ReadDone(&arrived);
      if (done == SocketChannel::Done::Gone) hung_up_ = true;
      if (done != SocketChannel::Done::Yes) break;
    }
    return arrived;
  }

  int InputFd() const override { return static_cast<int>(reinterpret_cast<intptr_t>(handle_)); }
  int OutputFd() const override { return InputFd(); }

  std::unique_ptr<LineStream> OpenStream() override {
    SendAll();
    return std::make_unique<SocketStream>(&channel_);
  }

  void Release() override {
    if (!hung_up_) SendAll();
  }

 private:
  LineRead Gone() {
    hung_up_ = true;
    return LineRead::Hangup;
  }

  bool HungUp() {
    if (HangupSignalReceived()) hung_up_ = true;
    return hung_up_;
  }

  /// Sends out_ whole; a caller who takes nothing within the limits counts as gone.
  bool SendAll() {
    while (!hung_up_ && (!out_.empty() || channel_.Writing())) {
      if (!channel_.StartWrite(&out_)) {
        hung_up_ = true;
        break;
      }
      const int64_t give_up_ms = std::min(SaturatingAdd(clock_->NowMs(), stall_limit_ms_), write_deadline_ms_);
      if (!channel_.FinishWrites(clock_, give_up_ms)) hung_up_ = true;
    }
    out_.clear();
    return !hung_up_;
  }

  HANDLE handle_;
  bool owned_;
  Clock* clock_;
  SocketChannel channel_;
  std::string out_;
  std::string in_;
  size_t in_read_ = 0;
  int64_t stall_limit_ms_ = std::numeric_limits<int64_t>::max();
  int64_t write_deadline_ms_ = std::numeric_limits<int64_t>::max();
  bool hung_up_ = false;
};

/// The console, for a local visit (or a door started at one): keys in, text out through its terminal sequences.
class ConsoleLine : public Line {
 public:
  explicit ConsoleLine(Clock* clock)
      : clock_(clock), in_(GetStdHandle(STD_INPUT_HANDLE)), out_handle_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    console_in_ = GetConsoleMode(in_, &saved_in_mode_);
    console_out_ = GetConsoleMode(out_handle_, &saved_out_mode_);
    // Keys one at a time without echo; the screen takes the ANSI sequences the door sends, in code page 437.
    if (console_in_) SetConsoleMode(in_, ENABLE_WINDOW_INPUT);
    if (console_out_) {
      SetConsoleMode(out_handle_, saved_out_mode_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
      saved_output_cp_ = GetConsoleOutputCP();
      SetConsoleOutputCP(437);
    }
  }
  ~ConsoleLine() override { Release(); }

  LineRead ReadByte(int64_t deadline_ms, char* byte) override {
    for (;;) {
      if (read_ < keys_.size()) {
        *byte = keys_[read_++];
        return LineRead::Byte;
      }
      keys_.clear();
      read_ = 0;
      if (HangupSignalReceived() || !Flush()) return LineRead::Hangup;
      if (!console_in_) return LineRead::Hangup;  // no console to read keys from: nobody is there
      const int64_t left_ms = deadline_ms - clock_->NowMs();
      const HANDLE hangup = HangupSignalEvent();
      const HANDLE events[2] = {in_, hangup};
      const DWORD woke = WaitForMultipleObjects(hangup ? 2 : 1, events, FALSE, WaitMs(left_ms));
      if (woke == WAIT_TIMEOUT) {
        if (left_ms <= 0) return LineRead::TimedOut;
        continue;
      }
      if (woke != WAIT_OBJECT_0) return LineRead::Hangup;
      TakeKeys();
    }
  }

  bool Write(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }

  bool Flush() override {
    while (!out_.empty()) {
      DWORD written = 0;
      if (!WriteFile(out_handle_, out_.data(), static_cast<DWORD>(std::min<size_t>(out_.size(), kWriteChunk)), &written,
                     nullptr) ||
          written == 0) {
        out_.clear();
        return false;
      }
      out_.erase(0, written);
    }
    return true;
  }

  std::string TakeBuffered() override {
    std::string taken = keys_.substr(read_);
    keys_.clear();
    read_ = 0;
    return taken;
  }

  int InputFd() const override { return 0; }
  int OutputFd() const override { return 1; }

  void Release() override {
    Flush();
    if (console_in_) SetConsoleMode(in_, saved_in_mode_);
    if (console_out_) {
      SetConsoleMode(out_handle_, saved_out_mode_);
      if (saved_output_cp_) SetConsoleOutputCP(saved_output_cp_);
    }
    console_in_ = console_out_ = false;
  }

 private:
  /// The characters of the key presses waiting in the console's input, as code page 437 bytes.
  void TakeKeys() {
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!ReadConsoleInputW(in_, records, 64, &count)) return;
    for (DWORD i = 0; i < count; ++i) {
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      if (records[i].EventType != KEY_EVENT || !key.bKeyDown || key.uChar.UnicodeChar == 0) continue;
      char byte = '?';
      BOOL replaced = FALSE;
      WideCharToMultiByte(437, 0, &key.uChar.UnicodeChar, 1, &byte, 1, nullptr, &replaced);
      keys_.append(std::max<WORD>(key.wRepeatCount, 1), byte);
    }
  }

  Clock* clock_;
  HANDLE in_;
  HANDLE out_handle_;
  bool console_in_ = false;
  bool console_out_ = false;
  DWORD saved_in_mode_ = 0;
  DWORD saved_out_mode_ = 0;
  UINT saved_output_cp_ = 0;
  std::string keys_;
  size_t read_ = 0;
  std::string out_;
};

}  // namespace

bool IsNumericAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

LineChoice ChooseLine(int comm_type, int handle) {
  StartWinsock();
  // Only sockets are taken from the drop file: a serial port is a board's to open (comm type 1 is left to it).
  if (comm_type != 2) return {};
  LineChoice console;
  if (handle <= 0) {
    console.refused = "no socket handle (" + std::to_string(handle) + ")";
    return console;
  }
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  if (IsSocketHandle(h)) return {LineKind::Socket, handle, false, ""};
  DWORD flags = 0;
  if (!GetHandleInformation(h, &flags)) {
    console.refused = "handle " + std::to_string(handle) + ": " + SystemMessageText(GetLastError());
    return console;
  }
  // A handle of this process, but none of a socket: what Winsock says of it, and what kind of file it is.
  int type = 0;
  int length = sizeof type;
  getsockopt(reinterpret_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length);
  const DWORD file_type = GetFileType(h);
  const char* kind = file_type == FILE_TYPE_DISK   ? "a disk file"
                     : file_type == FILE_TYPE_CHAR ? "a character device or console"
                     : file_type == FILE_TYPE_PIPE ? "a pipe"
                                                   : "no file";
  console.refused = "handle " + std::to_string(handle) + " is " + kind +
                    ", not a socket (Winsock: " + SystemMessageText(WSAGetLastError()) + ")";
  return console;
}

bool StandardHandlesCanBeTheLine() { return IsSocketHandle(GetStdHandle(STD_INPUT_HANDLE)); }

namespace {

/// One attempt on one address, waiting until deadline; *error says why it failed.
Connect ConnectTo(const addrinfo& address, std::chrono::steady_clock::time_point deadline, int* fd,
                  std::string* error) {
  // Overlapped, for the line's waits; never inherited by a program the door runs.
  const SOCKET s = WSASocketW(address.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *error = SystemMessageText(WSAGetLastError());
    return Connect::Failed;
  }
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  int failure = connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0 ? 0 : WSAGetLastError();
  while (failure == WSAEWOULDBLOCK) {
    if (HangupSignalReceived()) {
      closesocket(s);
      return Connect::Interrupted;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = WSAETIMEDOUT;
      break;
    }
    // In short steps, so that a hang-up event is noticed meanwhile.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const long step_ms = static_cast<long>(std::min<int64_t>(left.count(), 100));
    timeval step = {0, step_ms * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &step);
    if (ready < 0) {
      failure = WSAGetLastError();
    } else if (ready > 0) {
      int length = sizeof failure;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0) {
        failure = WSAGetLastError();
      }
      if (failure == 0 && FD_ISSET(s, &failed)) failure = WSAECONNREFUSED;
    }
  }
  if (failure != 0) {
    *error = SystemMessageText(failure);
    closesocket(s);
    return Connect::Failed;
  }
  non_blocking = 0;
  ioctlsocket(s, FIONBIO, &non_blocking);
  *fd = static_cast<int>(s);
  return Connect::Made;
}

}  // namespace

Connect ConnectNumericHost(const std::string& numeric_host, const std::string& port,
                           std::chrono::steady_clock::time_point deadline, int* fd, std::string* error) {
  StartWinsock();
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const int looked_up = getaddrinfo(numeric_host.c_str(), port.c_str(), &hints, &addresses);
  if (looked_up != 0) {
    *error = SystemMessageText(looked_up);
    return Connect::Failed;
  }
  Connect connected = Connect::Failed;
  for (const addrinfo* a = addresses; a && connected == Connect::Failed; a = a->ai_next) {
    connected = ConnectTo(*a, deadline, fd, error);
  }
  freeaddrinfo(addresses);
  return connected;
}

std::unique_ptr<LineStream> OpenConnectionStream(int in_fd, int /*out_fd*/) {
  StartWinsock();
  return std::make_unique<SocketStream>(
      std::make_unique<SocketChannel>(reinterpret_cast<HANDLE>(static_cast<intptr_t>(in_fd))));
}

std::unique_ptr<Line> OpenLine(const LineChoice& choice, Clock* clock) {
  StartWinsock();
  if (choice.kind == LineKind::Socket && choice.fd >= 0) {
    return std::make_unique<SocketLine>(reinterpret_cast<HANDLE>(static_cast<intptr_t>(choice.fd)), choice.owned,
                                        clock);
  }
  // Standard input that is a socket (a board that puts the caller on the standard handles) is the line both ways;
  // otherwise the console.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (IsSocketHandle(input)) return std::make_unique<SocketLine>(input, false, clock);
  return std::make_unique<ConsoleLine>(clock);
}
