// The toolkit on a telnet line, against the scripted terminal speaking telnet, on virtual time.
#include "door/door-toolkit/telnet_line.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/door.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_terminal.h"

namespace {

using namespace telnet;

// The initializer list keeps the length at three even when option is 0, which is telnet's code for
// BINARY. A C string would end at that byte.
std::string Cmd(unsigned char verb, unsigned char option) {
  return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

// A terminal's first words at connect: every common option, with subnegotiations.
const std::string kEveryOption =
    Cmd(kWill, kNaws) + std::string("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9) + Cmd(kWill, kTtype) +
    Cmd(kWill, kLinemode) + Cmd(kDo, kSga) + Cmd(kDo, kEcho) + Cmd(kWill, kBinary) + Cmd(kDo, kBinary) +
    Cmd(kWill, kSga);
// The door's first commands in the text form that the scripted terminal records in commands_.
// Tests append the expected replies to a copy and compare whole lists, so a changed order, a
// repeat or an extra command fails too.
const std::vector<std::string> kOffers = {"WILL SGA", "WILL ECHO", "WILL BINARY", "DO BINARY"};

// A door whose line, clock, console and programs are all test objects. term_ is the wire's far end
// and line_ puts telnet between it and door_. Until SpeakTelnet is called on term_, the terminal
// gives no answer to the negotiation.
struct TelnetDoor {
  explicit TelnetDoor(TelnetMode mode = TelnetMode::Full) : line_(&term_, mode) {
    door_.line = &line_;
    door_.clock = &clock_;
    door_.console = &console_;
    door_.programs = &programs_;
    door_.ExitOnCarrierLoss = false;
  }

  /// The ANSI probe, then a question answered with keys.
  void Converse(const std::string& keys) {
    // The probe runs to its end before the keys are typed, so they are left for the question and
    // cannot be mixed up with the terminal's answer to the probe.
    DoorDetectAnsi(door_);
    term_.TypeNow(keys);
    InputSpec spec;
    spec.max_length = 8;
    spec.timeout_s = 240;
    spec.prompt = "Name? ";
    spec.prompt_fg = 15;
    spec.echo = 1;
    DoorInput(door_, spec);
    // This text starts and ends with a CR that has no LF. Without binary such a CR has to travel
    // as CR NUL, which is what the check on bare_crs_ looks at.
    DoorSend(door_, "\r!|*|#\r");
    term_.Flush();
  }

  // Members are built in this order: term_ takes the address of clock_, and line_ that of term_.
  // They are destroyed in reverse, so door_, which points at the rest, goes first.
  FakeClock clock_;
  ScriptedTerminal term_{&clock_};
  TelnetLine line_;
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
};

TEST(TelnetLineTest, ConversationNegotiatesAndReadsAnswersThroughTelnet) {
  TelnetPeerOptions refusing;
  refusing.accepts_binary = false;
  TelnetPeerOptions every_option;
  every_option.opening = kEveryOption;
  struct Case {
    const char* terminal;
    TelnetPeerOptions peer;
    std::vector<std::string> after_offers;  ///< the door's answers to the terminal's own requests
  } cases[] = {
      {"asks for every common option", every_option, {"DONT NAWS", "DONT TTYPE", "DONT LINEMODE", "DO SGA"}},
      {"asks for nothing and refuses binary: CR comes as CR NUL", refusing, {}},
  };
  // The same conversation on a plain line: what the terminal must see through telnet.
  TelnetDoor plain(TelnetMode::Off);
  // A typed 0xFF is the same byte as IAC. Through telnet it survives only when the terminal
  // doubles it and the door undoes that, while this plain line carries it as it is.
  plain.Converse("\xffz\r");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    TelnetDoor telnet;
    telnet.term_.SpeakTelnet(c.peer);
    telnet.Converse("\xffz\r");
    EXPECT_EQ("\xffz", telnet.door_.InputAnswer);
    EXPECT_TRUE(telnet.door_.ansi);
    // What the terminal has left after taking telnet apart must equal the plain conversation byte
    // for byte: no stray command bytes, no lost 0xFF, no extra NUL.
    EXPECT_EQ(plain.term_.sent_, telnet.term_.sent_);
    std::vector<std::string> commands = kOffers;
    commands.insert(commands.end(), c.after_offers.begin(), c.after_offers.end());
    EXPECT_EQ(commands, telnet.term_.telnet_->commands_);
    EXPECT_EQ(0, telnet.term_.telnet_->bare_crs_);
    // Output is binary exactly when this terminal agreed to it. The refusing one therefore takes
    // the same text along the CR NUL path.
    EXPECT_EQ(c.peer.accepts_binary, telnet.line_.Telnet()->BinaryOut());
  }
}

TEST(TelnetLineTest, TerminalThatKeepsAskingIsRefusedOnce) {
  TelnetPeerOptions pushy;
  pushy.opening = Cmd(kWill, kNaws) + Cmd(kDo, kTtype);
  // The requests are repeated, yet the expected list below has one refusal for each. Answering
  // every repeat could keep two telnet ends replying to each other without end.
  pushy.asks_again = 5;
  TelnetDoor telnet;
  telnet.term_.SpeakTelnet(pushy);
  telnet.Converse("y\r");
  EXPECT_EQ("y", telnet.door_.InputAnswer);
  std::vector<std::string> commands = kOffers;
  // DONT refuses a WILL and WONT refuses a DO, so the two requests get different verbs.
  commands.insert(commands.end(), {"DONT NAWS", "WONT TTYPE"});
  EXPECT_EQ(commands, telnet.term_.telnet_->commands_);
}

TEST(TelnetLineTest, TransferWaitsForBinaryAtMostTwoSecondsAndKeepsWhatArrives) {
  struct Case {
    const char* terminal;
    bool speaks_telnet;
    bool accepts_binary;
    // Virtual milliseconds that the first transfer spends waiting for the answers about BINARY.
    // Any answer, even a refusal, ends the wait at 0, and silence costs the full 2000.
    int64_t first_wait_ms;
    bool binary_out;
  } cases[] = {
      {"agrees", true, true, 0, true},
      {"refuses", true, false, 0, false},
      // No answer to WILL BINARY: the door's bytes go as they are (DOSBox takes them so without a word).
      {"never answers (no telnet there at all)", false, false, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    TelnetDoor telnet;
    if (c.speaks_telnet) {
      TelnetPeerOptions peer;
      peer.accepts_binary = c.accepts_binary;
      telnet.term_.SpeakTelnet(peer);
    }
    std::vector<std::string> handed;
    // Stands in for the real sender and records what the line had already read when the transfer
    // starts. The wait for BINARY reads the line too, so these bytes would be lost if they were
    // not kept for the sender.
    telnet.programs_.on_send = [&](const ZmodemSend&) {
      handed.push_back(telnet.line_.TakeBuffered());
      ProgramResult sent;
      sent.ran = true;
      sent.exit_status = 0;
      return sent;
    };
    // The literal is in two parts because a hex escape takes in every hex digit after it, so B01
    // would become part of the \x18.
    telnet.term_.TypeNow("**\x18" "B01");  // a receiver already started
    const int64_t start_ms = telnet.clock_.NowMs();
    EXPECT_TRUE(DoorSendFile(telnet.door_, "ICON.ICN", true).Succeeded());
    EXPECT_EQ(c.first_wait_ms, telnet.clock_.NowMs() - start_ms);
    const int64_t again_ms = telnet.clock_.NowMs();
    EXPECT_TRUE(DoorSendFile(telnet.door_, "ICON.ICN", true).Succeeded());
    EXPECT_EQ(again_ms, telnet.clock_.NowMs());  // settled once and for all
    // The first send is handed the receiver's bytes whole, and the second gets an empty string
    // because taking them also removed them from the line.
    EXPECT_EQ((std::vector<std::string>{"**\x18" "B01", ""}), handed);
    EXPECT_EQ(c.binary_out, telnet.line_.Telnet()->BinaryOut());
  }
}

TEST(TelnetLineTest, DiscardedInputStillHasItsNegotiationAnswered) {
  TelnetDoor telnet;
  TelnetPeerOptions peer;
  peer.opening = Cmd(kWill, kTtype);
  telnet.term_.SpeakTelnet(peer);
  telnet.term_.TypeNow("stale");
  telnet.line_.Flush();
  // The returned bytes are dropped on purpose: this is the discard. Reading them still runs them
  // through the telnet filter, which produces the reply to WILL TTYPE.
  telnet.line_.TakeArrived();
  telnet.term_.Flush();
  std::vector<std::string> commands = kOffers;
  commands.push_back("DONT TTYPE");
  EXPECT_EQ(commands, telnet.term_.telnet_->commands_);
  EXPECT_EQ("", telnet.line_.TakeBuffered());
  // The terminal's agreement to BINARY was in the discarded input as well, and it must count all
  // the same.
  EXPECT_TRUE(telnet.line_.Telnet()->BinaryOut());
}

// A terminal answers a screen at once: if the discard before a wait sent the screen, the answer would be discarded.
TEST(TelnetLineTest, DiscardOnARealLineSendsNothingQueued) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  std::unique_ptr<Line> carrier = OpenLine({LineKind::Socket, fds[0]}, clock.get());
  TelnetLine line(carrier.get(), TelnetMode::Full);
  // Puts the offers on the wire now. The read below then takes 4 commands of 3 bytes each, and the
  // wire is empty for the check that follows the discard.
  ASSERT_TRUE(line.Flush());
  char wire[64];
  ASSERT_EQ(12, read(fds[1], wire, sizeof wire));  // the four offers
  ASSERT_TRUE(line.Write("screen"));
  ASSERT_EQ(5, write(fds[1], "stale", 5));
  line.TakeArrived();
  // Without this the next read would block for good, since an empty socket is the result hoped
  // for. Here -1 means that the discard sent nothing.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(-1, read(fds[1], wire, sizeof wire));
  ASSERT_TRUE(line.Flush());
  // The 6 bytes of "screen" were still queued, neither sent early nor dropped together with the
  // input.
  EXPECT_EQ(6, read(fds[1], wire, sizeof wire));
  char byte;
  EXPECT_EQ(LineRead::TimedOut, line.ReadByte(clock->NowMs() + 50, &byte));
  // The line is destroyed before its descriptor is closed, so it cannot touch a number that the
  // system may have given to something else.
  carrier.reset();
  close(fds[0]);
  close(fds[1]);
}

// A caller who sends nothing but negotiation, without end, on a real line: the wait still ends at its deadline.
TEST(TelnetLineTest, EndlessNegotiationDoesNotHoldAWaitPastItsDeadline) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  std::unique_ptr<Line> carrier = OpenLine({LineKind::Socket, fds[0]}, clock.get());
  TelnetLine line(carrier.get(), TelnetMode::Full, nullptr, clock.get());
  std::thread caller([fd = fds[1]] {
    const std::string nops(3000, static_cast<char>(241));  // IAC NOP pairs: no data, nothing to answer
    std::string wire;
    for (char nop : nops) wire += {static_cast<char>(kIac), nop};
    // Sends until the socket fails. MSG_NOSIGNAL turns the broken connection into an error return,
    // where a plain send would raise SIGPIPE and end the whole test process.
    while (send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const int64_t start_ms = clock->NowMs();
  char byte;
  EXPECT_EQ(LineRead::TimedOut, line.ReadByte(start_ms + 200, &byte));
  // The deadline is 200 ms. The looser bound leaves room for a busy machine and still catches a
  // wait that goes on as long as bytes keep coming.
  EXPECT_LT(clock->NowMs() - start_ms, 1000);
  // Nobody reads any more, so the caller may be blocked in send on a full buffer. The shutdown
  // makes that send fail and lets join return. The descriptors are closed after the join because
  // the thread uses fds[1].
  shutdown(fds[0], SHUT_RDWR);
  caller.join();
  carrier.reset();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
