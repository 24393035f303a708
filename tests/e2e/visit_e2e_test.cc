// The real door binary on a board of its own, its caller on a socketpair: through DOOR.SYS on standard input and
// output, and through DOOR32.SYS on an inherited socket.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"

// Spawns the door as a child process, plays its caller over the other end of a socketpair, and
// compares the bytes sent, the log and the user records with literals. The fixture's constructor
// lays out a small board; a test then writes a drop file and a config naming it, which must exist
// before RunDoor starts the door. RunDoor hands the test's end of the pair to PlayTerminal, waits
// for the child, and leaves received_ and stderr_ for the expectations.
extern char** environ;

namespace {

std::string Ln(const std::string& text) { return text + "\r\n"; }
std::string Rip(const std::string& command) { return "\r" + command + "\r"; }

// The parentheses matter: with braces, 77 and '-' would become a string of two characters.
const std::string kSeparator(77, '-');
const std::string kBanner = "\f" + Ln("KAVEN - Version 2.00") + Ln("The Kaven for any BBS supporting RIPscrip") +
                            Ln("Copyright (C) The KAVEN Team.  All rights reserved.") +
                            Ln("The latest version of KAVEN is always available from your sysop.") + "\r\n\r\n";
// Must stay clear of 0 to 2, which RunDoor sets up separately in the child.
constexpr int kInheritedSocket = 40;  // the handle DOOR32.SYS names

/// One exchange of the caller's terminal: once the door has sent marker, answer with reply (or hang up).
struct Exchange {
  // Looked for only behind the marker of the exchange before it, so the order of the script is the
  // order of the visit.
  std::string marker;
  std::string reply;
  bool hang_up = false;
};

/// Plays the terminal on fd until the door closes the line or the script hangs up; returns what the door sent.
std::string PlayTerminal(int fd, const std::vector<Exchange>& script) {
  std::string received;
  size_t next = 0;
  // The offset just past the last marker matched: text before it cannot trigger a later exchange,
  // and a marker split over two reads is still found because the search resumes here, not at the
  // new bytes.
  size_t searched = 0;
  // The loop has no step of its own: idle_polls grows only when a poll times out and returns to 0
  // whenever bytes arrive, so a slow door that keeps sending is not cut off.
  for (int idle_polls = 0; idle_polls < 300;) {  // 30 s without a byte: the door is stuck
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ++idle_polls;
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // 0 means the door closed its end. An error ends the play too, such as the connection reset
    // that a door leaving with unread input can cause.
    if (got <= 0) break;
    idle_polls = 0;
    received.append(buffer, static_cast<size_t>(got));
    // One read may bring several markers, so the script advances as far as the text allows before
    // polling again.
    while (next < script.size()) {
      const size_t at = received.find(script[next].marker, searched);
      if (at == std::string::npos) break;
      searched = at + script[next].marker.size();
      // Returning is what hangs up: RunDoor closes the socket next. Whatever the door sends after
      // this read is not in the result.
      if (script[next].hang_up) return received;
      const std::string& reply = script[next].reply;
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return received;
      ++next;
    }
  }
  return received;
}

struct VisitE2eTest : testing::Test {
  VisitE2eTest() {
    WriteTestFile(temp_.Path("KAVEN.DAT"), " 20261201\r\nALPHA.ICN\r\n");
    // The expected logs begin with this line, which shows that the door appends to an existing
    // log.
    WriteTestFile(temp_.Path("KAVEN.LOG"), kSeparator + "\r\n");
    std::filesystem::create_directory(temp_.Path("ICONS"));
    WriteTestFile(temp_.Path("ICONS/ALPHA.ICN"), "alpha");
  }

  // The drop file's name is the one thing that varies here; it decides whether the door learns of
  // its caller from DOOR.SYS or DOOR32.SYS.
  void WriteConfig(const std::string& drop_file) {
    WriteTestFile(temp_.Path("KAVEN.CFG"), temp_.Path(drop_file) + "\r\nTest Board\r\nSam\r\nSysop\r\n" +
                                               temp_.Path("ICONS/") + "\r\n*.ICN\r\nzip -q -j\r\nICONS.ZIP\r\n");
  }

  /// Runs build/kaven KAVEN.CFG in the board's directory with the caller's end of the socketpair either on its
  /// standard input and output or as the inherited handle; returns the door's exit status.
  int RunDoor(bool on_stdio, const std::vector<Exchange>& script) {
    int pair[2];
    // Close-on-exec keeps both original descriptors out of the door; the copies made by dup2 do
    // not carry the flag. A door that inherited pair[0] would hold its own peer open and not
    // notice the caller hanging up.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (on_stdio) {
      posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
      posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    } else {
      // With standard output on /dev/null, anything the door sent there instead of to the socket
      // would be missing from received_.
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, pair[1], kInheritedSocket);
    }
    const std::string stderr_path = temp_.Path("stderr.txt");
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Changes the child's directory only. The program is executed after the file actions, so a
    // relative argv[0] would be looked up from the board's directory.
    posix_spawn_file_actions_addchdir_np(&actions, temp_.path_.c_str());
    const std::string config = temp_.Path("KAVEN.CFG");
    const std::vector<std::string> command = KavenCommand({config});
    std::vector<char*> argv;
    // The pointers refer to the strings in command, which must stay alive and unchanged until the
    // spawn.
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Has to happen before PlayTerminal: while this process holds a copy of the door's end, the
    // door's exit would not show up as end of file.
    close(pair[1]);
    EXPECT_EQ(0, spawned);
    if (spawned != 0) {
      close(pair[0]);
      return -1;
    }
    received_ = PlayTerminal(pair[0], script);
    // Closed before the wait, so that a door still waiting for its caller sees the line drop; the
    // other order could block both sides.
    close(pair[0]);
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    stderr_ = TestFileContents(stderr_path);
    // A death by signal is reported as 128 plus its number, as shells do: signal 11 gives 139,
    // which no test takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ScopedTempDir temp_;
  std::string received_;
  std::string stderr_;
};

// The terminal answers no cursor report, so the door sends plain text and every byte can be compared.
TEST_F(VisitE2eTest, NewCallerOnStandardIoDeclinesThroughDoorSys) {
  std::string door_sys = "COM1:\r\n19200\r\n8\r\n1\r\nN\r\nY\r\nY\r\nY\r\nAnytown\r\nJohn Smith\r\n";
  for (int line = 11; line <= 20; ++line) door_sys += (line == 19 ? "60" : line == 20 ? "GR" : "0") + std::string("\r\n");
  WriteTestFile(temp_.Path("DOOR.SYS"), door_sys);
  WriteConfig("DOOR.SYS");

  EXPECT_EQ(0, RunDoor(true, {{"(Y/n)? ", "n"}})) << stderr_;
  EXPECT_EQ("\x1b[6n" + kBanner + Ln("The Icon Database has been updated since your last use of KAVEN") +
                "Retrieve new icons now (Y/n)? n\r\n" + Ln("Thank you for using KAVEN v2.00"),
            received_);
  // Both sides go through MaskLogTimes, so the placeholder times compare equal to real ones. The
  // closing separator belongs to an orderly end; the log of the dropped call below has none.
  EXPECT_EQ(kSeparator + "\r\n" +
                MaskLogTimes(Ln(" + mm-dd-yyyy, hh:mm:ss --- KAVEN Initialized") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- John Smith entered KAVEN") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- Database updated since user's last check") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- User elected to exit KAVEN anyway") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- KAVEN terminated and returned caller to host")) +
                kSeparator + "\r\n",
            MaskLogTimes(TestFileContents(temp_.Path("KAVEN.LOG"))));
  EXPECT_EQ("<missing>", TestFileContents(temp_.Path("KAVEN001.USR")));
}

TEST_F(VisitE2eTest, CurrentCallerOnAnInheritedSocketIsDetectedThroughDoor32Sys) {
  // The second line must be the number RunDoor duplicates the socket to.
  WriteTestFile(temp_.Path("DOOR32.SYS"), "2\r\n" + std::to_string(kInheritedSocket) +
                                              "\r\n115200\r\nTest Board 1.0\r\n7\r\nJohn Smith\r\njsmith\r\n100\r\n"
                                              "60\r\n1\r\n1\r\n");
  WriteConfig("DOOR32.SYS");
  // John Smith's date, 20261215, is later than the 20261201 in KAVEN.DAT, so he is told that his
  // icons are up to date.
  const std::string records = "20261110\r\nAnn Other\r\n 20261215\r\nJohn Smith\r\n";
  WriteTestFile(temp_.Path("KAVEN001.USR"), records);

  // The caller leaves (the connection closes) while the information screen waits for "Continue!".
  EXPECT_EQ(0, RunDoor(false, {{"anyway(y/N)? ", "y"},
                               {"\x1b[0!\r", "RIPSCRIP015410"},
                               {"^M|#\r", "", true}}))
      << stderr_;
  // The digits of the scripted reply RIPSCRIP015410 come back on the screen as 01.54.10. The last
  // command ends with the marker of the third exchange, so the hang-up comes just after the whole
  // screen has been received.
  const std::string screen =
      "\x1b[2!\r\n" + Rip("!|*|#") + Rip("!|1B00000200LC030F000F080700000F07000000|#") +
      Rip("!|1U0A08HI0W0000<>|#") + Rip("!|c01|#") + Rip("!|Y01000100|#") +
      Rip("!|@0K08KAVEN v2.00 - RIPscrip Icon Update|#") + Rip("!|1B00000200LC030F000F080700000F07000000|#") +
      Rip("!|c0F|#") + Rip("!|1U3W1KDW280000<>|#") + Rip("!|1U3W2GDW5S0000<>|#") + Rip("!|1U6Y60AU6O0000<>|#") +
      Rip("!|c00|#") + Rip("!|Y02000600|#") + Rip("!|@4G1KYour RIPscrip Terminal Information|#") +
      Rip("!|@4G2WProgram Name:|#") + Rip("!|@4G3SVersion Number:|#") + Rip("!|@4G4OVendor:|#") + Rip("!|c0E|#") +
      Rip("!|@8C2WRIPterm|#") + Rip("!|@8W3S01.54.10|#") + Rip("!|@6O4OTeleGrafix Communications|#") +
      Rip("!|c01|#") + Rip("!|Y01000200|#") + Rip("!|@7I60Continue!|#") + Rip("!|1M006Y60AU6O1100000^M|#");
  EXPECT_EQ("\x1b[6n" + kBanner + Ln("All your icon files are up to date.") +
                "Check for missing icons anyway(y/N)? y\r\n" + Ln("Testing for RIPscrip Protocol Capabilities...") +
                "\r\x1b[0!\r" + screen,
            received_);
  // Carrier loss: no line of its own, no stamp, nothing left behind.
  EXPECT_EQ(kSeparator + "\r\n" +
                MaskLogTimes(Ln(" + mm-dd-yyyy, hh:mm:ss --- KAVEN Initialized") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- John Smith entered KAVEN") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- User has all necessary icons") +
                             Ln(" + mm-dd-yyyy, hh:mm:ss --- User elected to scan database anyway")),
            MaskLogTimes(TestFileContents(temp_.Path("KAVEN.LOG"))));
  EXPECT_EQ(records, TestFileContents(temp_.Path("KAVEN001.USR")));
  EXPECT_FALSE(std::filesystem::exists(temp_.Path("WORK_000")));
}

}  // namespace
