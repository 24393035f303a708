// The rz-based test terminal: a poll loop between the door's socket and rz's.
#include "tests/toolkit/zmodem_rz_terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

/// One read; false at end of file or on an error.
bool ReadInto(int fd, std::string* into) {
  char buffer[16384];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  into->append(buffer, n);
  return true;
}

int64_t MsUntil(SteadyClock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - SteadyClock::now()).count();
  return std::max<int64_t>(ms, 0);
}

// RIPterm 1.54's ZRINIT, byte for byte.
constexpr std::string_view kRiptermZrinit = "**\x18" "B0100000027fed4\r\n\x11";
constexpr std::string_view kZrqinit = "**\x18" "B00";

constexpr char kZdle = '\x18';

// The name and size a ZFILE frame announces: its header at start ("*" ZDLE and 'A' or 'C'), then its data subpacket
// "name NUL size ...", ZDLE-escaped up to the ZDLE and frame end. False while the subpacket has not all arrived.
bool ReadZfile(const std::string& bytes, size_t start, std::string* name, int64_t* size) {
  size_t at = start + 3;
  const int header_bytes = 1 + 4 + (bytes[start + 2] == 'C' ? 4 : 2);  // type, flags, CRC
  for (int i = 0; i < header_bytes; ++i) at += at < bytes.size() && bytes[at] == kZdle ? 2 : 1;
  std::string data;
  for (; at + 1 < bytes.size(); ++at) {
    if (bytes[at] != kZdle) {
      data += bytes[at];
      continue;
    }
    const char escaped = bytes[++at];
    if (escaped >= 'h' && escaped <= 'k') {
      const size_t nul = data.find('\0');
      *name = data.substr(0, nul);
      *size = nul == std::string::npos ? 0 : std::atoll(data.c_str() + nul + 1);
      return true;
    }
    data += escaped == 'l' ? '\x7f' : escaped == 'm' ? '\xff' : static_cast<char>(escaped ^ 0x40);
  }
  return false;
}

}  // namespace

RzTerminalOptions RzTerminalOptions::RiptermLike() {
  RzTerminalOptions options;
  options.start_on_request = true;
  options.reply_delay_ms = 500;
  options.loses_zfile_after_zrqinit = true;
  options.answers_zsinit_with_zrinit = true;
  options.overrun_limit = 12 * 1024;
  options.answer_delay_ms = 5;
  options.resumes_existing_files = true;
  return options;
}

RzTerminal::RzTerminal(const std::string& directory, const RzTerminalOptions& options)
    : directory_(directory), options_(options) {
  if (options_.telnet) telnet_.emplace(*options_.telnet);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    door_fd_ = sv[0];
    line_fd_ = sv[1];
  }
  thread_ = std::thread([this] { Run(); });
}

RzTerminal::~RzTerminal() {
  Join();
  if (door_fd_ >= 0) close(door_fd_);
}

void RzTerminal::Join() {
  if (!thread_.joinable()) return;
  shutdown(door_fd_, SHUT_RDWR);
  thread_.join();
}

bool RzTerminal::StartRz(const std::string& directory) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The relay's tests ignore SIGPIPE; rz should not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {"rz", "-b"};
  args.insert(args.end(), options_.rz_options.begin(), options_.rz_options.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "rz", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  if (error != 0) {
    close(sv[0]);
    return false;
  }
  rz_pid_ = pid;
  rz_fd_ = sv[0];
  return true;
}

bool RzTerminal::FinishRz() {
  std::string ignored;
  pollfd pfd = {rz_fd_, POLLIN, 0};
  while (poll(&pfd, 1, 2000) > 0) {
    if (!ReadInto(rz_fd_, &ignored)) return true;
    ignored.clear();
  }
  return false;
}

std::string RzTerminal::LoseZfile(std::string bytes) {
  if (!zrqinit_seen_) {
    zrqinit_seen_ = bytes.find("**\x18" "B00") != std::string::npos;
    return bytes;
  }
  size_t start = 0;
  if (!zfile_lost_) {
    // A binary header of type ZFILE (4), plain or escaped, with a 16- or 32-bit CRC.
    start = std::string::npos;
    for (const char* header : {"*\x18" "C\x04", "*\x18" "C\x18" "D", "*\x18" "A\x04", "*\x18" "A\x18" "D"}) {
      start = std::min(start, bytes.find(header));
    }
    if (start == std::string::npos) return bytes;
    zfile_lost_ = losing_ = true;
  }
  if (!losing_) return bytes;
  // The frame ends with its subpacket's XON; inside a frame XON is always escaped.
  const size_t end = bytes.find('\x11', start);
  losing_ = end == std::string::npos;
  return bytes.substr(0, start) + (losing_ ? "" : bytes.substr(end + 1));
}

std::string RzTerminal::ResumeExistingFiles(std::string bytes) {
  bytes = zfile_carry_ + bytes;
  zfile_carry_.clear();
  for (size_t from = 0;;) {
    size_t start = std::string::npos;
    for (const char* header : {"*\x18" "C\x04", "*\x18" "C\x18" "D", "*\x18" "A\x04", "*\x18" "A\x18" "D"}) {
      start = std::min(start, bytes.find(header, from));
    }
    if (start == std::string::npos) return bytes;
    std::string name;
    int64_t size = 0;
    if (!ReadZfile(bytes, start, &name, &size)) {
      zfile_carry_ = bytes.substr(start);  // rz gets the frame once the terminal has read all of it
      return bytes.substr(0, start);
    }
    // sz sends the next file only once rz has closed the last one.
    RestoreHeads();
    const std::string path = rz_directory_ + "/" + std::filesystem::path(name).filename().string();
    std::string old;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      std::ifstream file(path, std::ios::binary);
      old.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      std::filesystem::remove(path, ec);
      if (static_cast<int64_t>(old.size()) <= size) kept_heads_.emplace_back(path, old);
    }
    from = start + 1;
  }
}

void RzTerminal::RestoreHeads() {
  for (const auto& [path, head] : kept_heads_) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (file) file.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  kept_heads_.clear();
}

std::string RzTerminal::AnswerZsinit(std::string bytes, std::string* to_door) {
  // A hex or binary header of type ZSINIT (2); its hex header and its data subpacket each end with an XON.
  for (const char* header : {"*\x18" "B02", "*\x18" "A\x02", "*\x18" "C\x02"}) {
    for (size_t start = bytes.find(header); start != std::string::npos; start = bytes.find(header, start)) {
      size_t end = bytes.find('\x11', start);
      if (header[2] == 'B' && end != std::string::npos) end = bytes.find('\x11', end + 1);
      bytes.erase(start, end == std::string::npos ? end : end + 1 - start);
      to_door->append(kRiptermZrinit);
    }
  }
  return bytes;
}

uint32_t RzTerminal::NextRandom() {
  // A xorshift generator, so that a seed gives the same faults on every machine.
  noise_state_ ^= noise_state_ << 13;
  noise_state_ ^= noise_state_ >> 17;
  noise_state_ ^= noise_state_ << 5;
  return noise_state_;
}

std::string RzTerminal::ChangeOnTheLine(std::string bytes) {
  std::string changed;
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (options_.eats_ff && (ff_pending_ || b == 0xff)) {
      if (ff_pending_ && b == 0xff) changed += c;  // IAC IAC: one 0xFF
      ff_pending_ = !ff_pending_;
    } else if (options_.converts_to_utf8 && b >= 0x80) {
      changed += static_cast<char>(0xc0 | b >> 6);
      changed += static_cast<char>(0x80 | (b & 0x3f));
    } else if (options_.tab_blanks > 0 && c == '\t') {
      changed.append(static_cast<size_t>(options_.tab_blanks), ' ');
    } else {
      changed += c;
    }
  }
  if (options_.bit_error_rate > 0) {
    const uint32_t threshold = static_cast<uint32_t>(options_.bit_error_rate * 4294967295.0);
    for (char& c : changed) {
      if (NextRandom() < threshold) c = static_cast<char>(c ^ (1 << (NextRandom() % 8)));
    }
  }
  return changed;
}

std::string RzTerminal::AddNoise(std::string bytes, SteadyClock::time_point* hold_until) {
  auto next = [this] { return NextRandom(); };
  // About one read in eight gets a fault, until they are used up.
  if (faults_left_ <= 0 || bytes.empty() || next() % 8 != 0) return bytes;
  --faults_left_;
  const size_t at = next() % bytes.size();
  switch (next() % 3) {
    case 0:
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (next() % 8)));
      break;
    case 1:
      bytes.erase(at, 1);
      break;
    default:
      *hold_until = SteadyClock::now() + std::chrono::milliseconds(next() % 300);
  }
  return bytes;
}

void RzTerminal::Run() {
  const auto never = SteadyClock::time_point::max();
  auto start_at = options_.start_on_request ? never : SteadyClock::now() + std::chrono::milliseconds(options_.start_after_ms);
  auto reply_at = never;
  std::string to_rz, to_door;
  size_t since_reply = 0;
  bool rz_done = false;
  auto hold_until = SteadyClock::time_point::min();
  auto chatter_at = SteadyClock::time_point::min();
  noise_state_ = options_.noise_seed ? options_.noise_seed : 1;
  faults_left_ = options_.noise_faults;

  if (telnet_) WriteAll(line_fd_, telnet_->Opening());
  // Like a real terminal it keeps the line after its receiver is done, until the door hangs up (Join).
  while (true) {
    if (rz_fd_ < 0 && SteadyClock::now() >= start_at) {
      const bool early_opening = !options_.early_opening_directory.empty() &&
                                 (to_rz.find("rz\r") != std::string::npos || to_rz.find(kZrqinit) != std::string::npos);
      rz_directory_ = early_opening ? options_.early_opening_directory : directory_;
      if (!StartRz(rz_directory_)) break;
      reply_at = SteadyClock::now() + std::chrono::milliseconds(options_.reply_delay_ms);
    }
    if (rz_fd_ >= 0 && !to_rz.empty() && SteadyClock::now() >= hold_until) {
      WriteAll(rz_fd_, to_rz);
      to_rz.clear();
    }
    const bool frozen = frozen_at_ != std::string::npos && to_terminal_.size() >= frozen_at_;
    if (frozen) to_door.clear();  // the receiver says nothing of its own
    if (!to_door.empty() && SteadyClock::now() >= reply_at) {
      if (before_reply_ == std::string::npos) before_reply_ = to_terminal_.size();
      WriteAll(line_fd_, telnet_ ? telnet_->ToDoor(to_door) : to_door);
      to_door.clear();
      since_reply = 0;
    }

    if (frozen && !options_.chatter.empty() && SteadyClock::now() >= chatter_at) {
      WriteAll(line_fd_, options_.chatter);
      chatter_at = SteadyClock::now() + std::chrono::milliseconds(options_.chatter_every_ms);
    }
    const bool stalled = options_.stall_after > 0 && to_terminal_.size() >= options_.stall_after;
    if (stalled && options_.on_stall) std::exchange(options_.on_stall, nullptr)();
    pollfd fds[2] = {{line_fd_, static_cast<short>(stalled ? 0 : POLLIN), 0},
                     {rz_done ? -1 : rz_fd_, POLLIN, 0}};
    auto wake = rz_fd_ < 0 ? start_at : never;
    if (!to_door.empty()) wake = std::min(wake, reply_at);
    if (!to_rz.empty() && hold_until > SteadyClock::now()) wake = std::min(wake, hold_until);
    if (frozen && !options_.chatter.empty()) wake = std::min(wake, chatter_at);
    const int timeout = wake == never ? -1 : static_cast<int>(MsUntil(wake));
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::string bytes;
      if (!ReadInto(line_fd_, &bytes)) {  // the door hung up: rz gets what came before, then end of file
        if (rz_fd_ >= 0) {
          WriteAll(rz_fd_, to_rz);
          shutdown(rz_fd_, SHUT_WR);
          rz_done = FinishRz();
        }
        break;
      }
      if (telnet_) {
        std::string data, answers;
        telnet_->FromDoor(bytes, &data, &answers);
        WriteAll(line_fd_, answers);
        bytes = data;
      }
      to_terminal_ += bytes;
      if (options_.start_on_request && start_at == never) {
        const size_t end = to_terminal_.find("<>\r\n");
        if (end == std::string::npos) continue;
        start_at = SteadyClock::now() + std::chrono::milliseconds(options_.start_after_ms);
        bytes = to_terminal_.substr(end + 4);
      }
      if (options_.lf_to_crlf) {
        for (size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', lf + 2)) bytes.insert(lf, 1, '\r');
      }
      if (options_.strips_high_bit) {
        for (char& c : bytes) c = static_cast<char>(c & 0x7f);
      }
      if (options_.converts_to_utf8 || options_.eats_ff || options_.tab_blanks > 0 || options_.bit_error_rate > 0) {
        bytes = ChangeOnTheLine(std::move(bytes));
      }
      if (!options_.freeze_on.empty() && frozen_at_ == std::string::npos) {
        const size_t on = to_terminal_.find(options_.freeze_on);
        if (on != std::string::npos) frozen_at_ = on + options_.freeze_after;
      }
      if (frozen_at_ != std::string::npos && to_terminal_.size() >= frozen_at_) {
        // What came before the freeze still reaches rz; nothing after it does.
        const size_t before = to_terminal_.size() - bytes.size();
        bytes.resize(frozen_at_ > before ? std::min(bytes.size(), frozen_at_ - before) : 0);
        to_rz += bytes;
        continue;
      }
      if (options_.noise_faults > 0 && rz_fd_ >= 0) bytes = AddNoise(std::move(bytes), &hold_until);
      if (options_.cancel_after > 0 && to_terminal_.size() >= options_.cancel_after) {
        WriteAll(line_fd_, std::string(8, '\x18'));
        options_.cancel_after = 0;
        if (rz_pid_ > 0) kill(rz_pid_, SIGKILL);
        rz_done = true;
        continue;
      }
      if (options_.loses_zfile_after_zrqinit) bytes = LoseZfile(bytes);
      if (options_.answers_zsinit_with_zrinit) bytes = AnswerZsinit(bytes, &to_door);
      if (options_.resumes_existing_files) bytes = ResumeExistingFiles(std::move(bytes));
      if (options_.overrun_limit > 0) {
        const size_t room = options_.overrun_limit - std::min(since_reply, options_.overrun_limit);
        since_reply += bytes.size();
        bytes.resize(std::min(room, bytes.size()));
      }
      to_rz += bytes;
      if (options_.hang_up_after > 0 && to_terminal_.size() >= options_.hang_up_after) {
        hung_up_at_ = SteadyClock::now();
        break;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const bool fresh = to_door.empty();
      if (!ReadInto(rz_fd_, &to_door)) rz_done = true;
      if (fresh && options_.answer_delay_ms > 0) {
        reply_at = std::max(reply_at, SteadyClock::now() + std::chrono::milliseconds(options_.answer_delay_ms));
      }
    }
  }

  close(line_fd_);
  if (rz_pid_ > 0) {
    if (!rz_done) kill(rz_pid_, SIGKILL);
    int status = 0;
    while (waitpid(rz_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (rz_done && WIFEXITED(status)) rz_status_ = WEXITSTATUS(status);
  }
  RestoreHeads();
  if (rz_fd_ >= 0) close(rz_fd_);
}
