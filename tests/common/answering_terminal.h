// A terminal on a real socket for timing the icon check: it answers every file query and the Continue! panel, each
// answer in a write of its own, as SyncTERM writes them; and a TCP connection on the loopback interface to put it on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dos_files.h"

/// What the terminal saw: every chunk read, cut at the requests it answered.
struct Exchange {
  std::vector<std::string> requests;  ///< the bytes before each answer, ending with the query or the panel
  std::string tail;                   ///< the bytes after the last answer
  int64_t bytes = 0;
  int64_t reads = 0;
};

/// Answers "1" CR to every file query and CR to the Continue! panel, round_trip_ms after the request has reached it
/// (0: at once), in order, one write per answer, until the line closes. On TCP, Nagle is left on, as a terminal
/// leaves it: an answer written while an earlier one is not yet acknowledged waits for that acknowledgement. With
/// line_bps, it reads no faster than a line of that many bits a second carries the bytes (10 bits a byte), about a
/// millisecond's worth at a time; what the door sends meanwhile waits in the connection.
inline void AnswerAll(int fd, int64_t round_trip_ms, Exchange* exchange, int64_t line_bps = 0) {
  static constexpr std::string_view kQueryEnd = "|#\r";
  static constexpr std::string_view kContinueRegion = "!|1M005U7CBY801100000^M|#\r";
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Nanoseconds = std::chrono::nanoseconds;
  std::string pending;
  std::deque<std::pair<SteadyTime, std::string_view>> answers;  // due times, in order
  char buffer[65536];
  const size_t most_read = line_bps > 0 ? std::max<size_t>(1, static_cast<size_t>(line_bps / 10'000)) : sizeof buffer;
  SteadyTime line_free = std::chrono::steady_clock::now();  // when the line has carried what was read so far
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime wake = SteadyTime::max();
    if (!answers.empty()) wake = answers.front().first;
    const bool line_busy = line_bps > 0 && line_free > now;
    if (line_busy) wake = std::min(wake, line_free);
    timespec timeout{};
    if (wake != SteadyTime::max()) {
      const int64_t wait_ns = std::max<int64_t>(0, std::chrono::duration_cast<Nanoseconds>(wake - now).count());
      timeout = {static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    }
    // While the line still carries what was read, nothing more can be read.
    pollfd door{fd, POLLIN, 0};
    if (ppoll(&door, line_busy ? 0 : 1, wake == SteadyTime::max() ? nullptr : &timeout, nullptr) > 0) {
      const ssize_t got = read(fd, buffer, most_read);
      if (got <= 0) break;
      ++exchange->reads;
      exchange->bytes += got;
      pending.append(buffer, static_cast<size_t>(got));
      SteadyTime read_at = std::chrono::steady_clock::now();
      if (line_bps > 0) {
        line_free = std::max(line_free, read_at) + Nanoseconds(got * 10'000'000'000 / line_bps);
        read_at = line_free;
      }
      const SteadyTime due = read_at + std::chrono::milliseconds(round_trip_ms);
      for (;;) {
        const size_t query = pending.find("!|1F02");
        const size_t query_end = query == std::string::npos ? query : pending.find(kQueryEnd, query);
        const size_t panel = pending.find(kContinueRegion);
        size_t end = std::string::npos;
        std::string_view answer;
        if (query_end != std::string::npos && (panel == std::string::npos || query_end < panel)) {
          end = query_end + kQueryEnd.size();
          answer = "1\r";
        } else if (panel != std::string::npos) {
          end = panel + kContinueRegion.size();
          answer = "\r";
        }
        if (end == std::string::npos) break;
        exchange->requests.push_back(pending.substr(0, end));
        pending.erase(0, end);
        answers.emplace_back(due, answer);
      }
    }
    const SteadyTime answer_now = std::chrono::steady_clock::now();
    for (; !answers.empty() && answers.front().first <= answer_now; answers.pop_front()) {
      WriteAll(fd, answers.front().second);
    }
  }
  exchange->tail = pending;
}

/// A TCP connection on 127.0.0.1, both ends in this process, Nagle and delayed acknowledgements as the system sets
/// them: fds[0] is the end that connected (the door's, as with --line connect:), fds[1] the end that was accepted.
/// False when the loopback interface cannot be used.
inline bool LoopbackTcpPair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool made = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  fds[0] = made ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  made = made && fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&address), length) == 0;
  fds[1] = made ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (fds[1] >= 0) return true;
  if (fds[0] >= 0) close(fds[0]);
  return false;
}
