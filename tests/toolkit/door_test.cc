// The toolkit's operations against the scripted terminal, on virtual time.
#include "door/door-toolkit/door.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_terminal.h"

namespace {

using namespace std::string_literals;

/// The door on fakes: virtual time, a scripted terminal, recorded programs.
struct DoorBench {
  DoorBench() {
    door_.line = &term_;
    door_.clock = &clock_;
    door_.console = &console_;
    door_.programs = &programs_;
    // A lost caller is then reported through CarrierLost, and the test can go on to check what was
    // sent.
    door_.ExitOnCarrierLoss = false;
  }

  // The remaining style fields keep their defaults, so a test sets just the ones it is about.
  SendStyle Colour(int fg, int new_line = 0) {
    SendStyle style;
    style.fg = fg;
    style.new_line = new_line;
    return style;
  }

  // Must stand before term_, which is given its address and shares its virtual time.
  FakeClock clock_;
  ScriptedTerminal term_{&clock_};
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
};

// DoorBench is a separate base so that table tests can also make a new bench for each case,
// without a test fixture around it.
struct DoorTest : testing::Test, DoorBench {};

TEST_F(DoorTest, PlainSendGoesOutByteForByte) {
  // ANSI is on to show that a send without a style adds no escape codes and reads no colour codes
  // even then.
  door_.ansi = true;
  std::string every_byte;
  // The counter is an int because an eight-bit one could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string rip = "\r!|1B00000200LC030F000F080700000F07000000|#\r";
  DoorSend(door_, rip);
  DoorSend(door_, "|07 colour codes stay text |15\r\n");
  DoorSend(door_, every_byte);
  ASSERT_TRUE(term_.Flush());
  EXPECT_EQ(rip + "|07 colour codes stay text |15\r\n" + every_byte, term_.sent_);
}

// The order of the sends matters, since each expected code depends on the colour left by the one
// before. From 15 to 14 bold is already on, so 33 is enough. From 14 to 7 bold must go off, which
// takes a reset: 0;37. From blinking 12 to 11 blink must go off, so the reset comes again with
// bold: 0;1;36.
TEST_F(DoorTest, AnsiSendsSendOnlyWhatChanged) {
  door_.ansi = true;
  SendStyle invalid = Colour(12, 1);
  invalid.blink = 1;
  invalid.beep = 1;
  // Colour 0 leaves the current colour as it is, so the expected bytes hold the cursor move to row
  // 3, column 5 and the text, with no colour code.
  SendStyle placed = Colour(0);
  placed.row = 3;
  placed.column = 5;
  // Centring "abc" on 80 columns puts (80 - 3) / 2 = 38 blanks before it, rounded down, and
  // text_case 1 sends it in capitals.
  SendStyle centred = Colour(14, 1);
  centred.centre = 1;
  centred.text_case = 1;
  // With colour_codes set, |09 sets the foreground and |17 the background. |99 is no colour, so it
  // goes out as text.
  SendStyle codes;
  codes.colour_codes = 1;
  DoorSend(door_, "KAVEN", Colour(15, 1));
  DoorSend(door_, "again", Colour(15));
  DoorSend(door_, "yellow", Colour(14));
  DoorSend(door_, "grey", Colour(7));
  DoorSend(door_, "INVALID RESPONSE!", invalid);
  DoorSend(door_, "cyan", Colour(11));
  DoorSend(door_, "at", placed);
  DoorSend(door_, "abc", centred);
  DoorSend(door_, "|09blue|17 on blue|99", codes);
  DoorNewLines(door_, 2);
  ASSERT_TRUE(term_.Flush());
  EXPECT_EQ(
      "\x1b[0;1;37mKAVEN\r\n"
      "again"
      "\x1b[33myellow"
      "\x1b[0;37mgrey"
      "\x1b[1;5;31mINVALID RESPONSE!\a\r\n"
      "\x1b[0;1;36mcyan"
      "\x1b[3;5Hat"
      "\x1b[33m"s + std::string(38, ' ') + "ABC\r\n"
      "\x1b[34mblue\x1b[44m on blue|99"
      "\r\n\r\n"s,
      term_.sent_);
}

// Position and colour are dropped and the beep stays. The |09 and |00 codes are taken out of the
// text rather than shown, and clearing becomes a form feed.
TEST_F(DoorTest, WithoutAnsiOnlyTheTextAndItsLineEndsGoOut) {
  SendStyle invalid = Colour(12, 1);
  invalid.blink = 1;
  invalid.beep = 1;
  invalid.row = 2;
  SendStyle codes = Colour(9);
  codes.colour_codes = 1;
  DoorSend(door_, "KAVEN", Colour(15, 1));
  DoorSend(door_, "INVALID", invalid);
  DoorSend(door_, "|09where|00", codes);
  DoorClear(door_, 0);
  ASSERT_TRUE(term_.Flush());
  EXPECT_EQ("KAVEN\r\nINVALID\a\r\nwhere\f", term_.sent_);
}

TEST_F(DoorTest, ClearResetsColoursOnlyWhenTheyChanged) {
  door_.ansi = true;
  DoorClear(door_, 0);
  DoorClear(door_, 0);
  ASSERT_TRUE(term_.Flush());
  // The first clear sends the reset although nothing was sent before it; the second finds the
  // colours already plain and sends just the clear and the cursor move.
  EXPECT_EQ("\x1b[0;37m\x1b[2J\x1b[H\x1b[2J\x1b[H", term_.sent_);
}

struct InputCase {
  const char* name;
  std::string early;  ///< typed before the call
  std::string keys;   ///< typed once the prompt has gone out
  int max_length;
  int auto_end;
  int echo;
  // Which read finds the line dropped, counted from 1; 0 means the line stays up. A read gives one
  // byte, so 3 lets two keys through.
  int hang_up_at_read;
  // "-1" stands for a time-out. An empty answer means Enter with nothing typed, or a lost caller,
  // which carrier_lost tells apart.
  std::string answer;
  std::string sent;  ///< after the prompt
  bool carrier_lost;
  // Virtual time: 10 ms is the scripted terminal's delay before keys typed after the prompt, 0
  // means the input or the hang-up was already there, and 240,000 is the whole time-out.
  int64_t elapsed_ms;
};

TEST_F(DoorTest, InputCases) {
  // With a maximum of 3 and no auto-end, "abcdef\r" keeps "abc"; d, e and f are neither stored nor
  // echoed, and Enter ends the answer. Each erased key echoes as backspace, blank, backspace, and
  // erasing an empty answer echoes nothing. The time-out runs from the start of the wait, not from
  // the last key, so "ab" typed at 10 ms still ends at 240,000 ms, and the typed keys are lost.
  const InputCase cases[] = {
      {"auto-end at the maximum length", "", "yes", 1, 1, 1, 0, "y", "y\r\n", false, 10},
      {"maximum length without auto-end", "", "abcdef\r", 3, 0, 1, 0, "abc", "abc\r\n", false, 10},
      {"no echo: no line end either", "", "ab\r", 5, 0, 0, 0, "ab", "", false, 10},
      {"no echo, auto-end", "", "yes", 1, 1, 0, 0, "y", "", false, 10},
      {"time-out: no line end", "", "", 5, 0, 1, 0, "-1", "", false, 240000},
      {"typed keys then time-out", "", "ab", 5, 0, 1, 0, "-1", "ab", false, 240000},
      {"CR LF is one Enter", "", "ab\r\n", 5, 0, 1, 0, "ab", "ab\r\n", false, 10},
      {"lone LF is an Enter", "", "ab\n", 5, 0, 1, 0, "ab", "ab\r\n", false, 10},
      {"lone NUL ignored", "", "\0a\0b\r"s, 5, 0, 1, 0, "ab", "ab\r\n", false, 10},
      {"backspace and DEL erase", "", "abx\b\x7f\bc\r", 5, 0, 1, 0, "c", "abx\b \b\b \b\b \bc\r\n", false, 10},
      {"backspace on an empty answer", "", "\b\x7fy", 1, 1, 1, 0, "y", "y\r\n", false, 10},
      {"escape sequences are not answers", "", "\x1b[A\x1bOB\x1b[24;80Ry", 1, 1, 1, 0, "y", "y\r\n", false, 10},
      {"a lone Escape key", "", "\x1by", 1, 1, 1, 0, "y", "y\r\n", false, 10},
      // A terminal closing a transfer: its ZPAD bytes are keys like any other, but the header and its line end are not.
      {"a Zmodem hex header and its line end", "", "**\x18" "B0100000023be50\r\n\x11y\r", 5, 0, 0, 0, "**y", "",
       false, 10},
      {"a header cut short leaves Enter alone", "", "\x18" "B01\r", 5, 0, 0, 0, "", "", false, 10},
      {"Zmodem's abort is no header", "", "\x18\x18\x18\x08\x08y\r", 5, 0, 0, 0, "y", "", false, 10},
      {"carrier lost mid-answer", "", "abc\r", 5, 0, 1, 3, "ab", "ab", true, 10},
      {"carrier lost at once", "", "", 5, 0, 1, 1, "", "", true, 0},
      {"input that arrived early", "n", "", 1, 1, 1, 0, "n", "n\r\n", false, 0},
      {"early CR ends an empty answer", "\r", "", 1, 1, 1, 0, "", "\r\n", false, 0},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys left over, a remembered CR, the colours and the clock would otherwise pass from one
    // case to the next.
    DoorBench fresh;
    InputSpec spec;
    spec.max_length = c.max_length;
    spec.timeout_s = 240;
    spec.auto_end = c.auto_end;
    spec.echo = c.echo;
    spec.prompt = "Q? ";
    const std::string& keys = c.keys;
    // Early keys are readable before the prompt goes out; the others wait until "Q? " has been
    // sent, so a prompt held back in a buffer would leave the door without input.
    if (!c.early.empty()) fresh.term_.TypeNow(c.early);
    if (!keys.empty()) fresh.term_.TypeAfter("Q? ", keys);
    if (c.hang_up_at_read > 0) fresh.term_.HangUpAtRead(c.hang_up_at_read);
    const int64_t start_ms = fresh.clock_.NowMs();
    DoorInput(fresh.door_, spec);
    // The last echo may still be buffered, so it is flushed before sent_ is compared.
    fresh.term_.Flush();
    EXPECT_EQ(c.answer, fresh.door_.InputAnswer);
    EXPECT_EQ("Q? " + c.sent, fresh.term_.sent_);
    EXPECT_EQ(c.carrier_lost, fresh.door_.CarrierLost);
    EXPECT_EQ(c.elapsed_ms, fresh.clock_.NowMs() - start_ms);
  }
}

TEST_F(DoorTest, SecondByteOfEnterIsDroppedInTheNextWait) {
  // The NUL is built by count because a string made from the literal "\0" would be empty.
  for (std::string second : {std::string("\n"), std::string(1, '\0')}) {
    DoorBench fresh;
    fresh.term_.TypeAfter("Q1", "1\r");
    // The first answer ends at its CR without waiting for a partner byte. If the LF arriving here
    // were not tied to that CR, it would count as an Enter and the second answer would be empty
    // instead of "2".
    fresh.term_.TypeAfter("Q2", second + "2\r");
    InputSpec spec;
    spec.max_length = 5;
    spec.prompt = "Q1";
    DoorInput(fresh.door_, spec);
    EXPECT_EQ("1", fresh.door_.InputAnswer);
    spec.prompt = "Q2";
    DoorInput(fresh.door_, spec);
    EXPECT_EQ("2", fresh.door_.InputAnswer);
  }
}

TEST_F(DoorTest, ReadByteGivesBytesAsTheyCameButTheSecondByteOfAnEnter) {
  term_.TypeAfter("Q1", "1\r");
  // The s suffix keeps the NULs inside the text. Of the seven bytes, the first LF and the first
  // NUL are dropped as partners of a CR; the later LF and NUL follow no CR directly and are kept.
  term_.TypeAfter("Q2", "\n0\r\0\n\0x"s);
  InputSpec spec;
  spec.prompt = "Q1";
  DoorInput(door_, spec);
  DoorSend(door_, "Q2");  // goes out before the wait
  std::string got;
  char byte;
  DoorRead read;
  while ((read = DoorReadByte(door_, clock_.NowMs() + 1000, &byte)) == DoorRead::Byte) got += byte;
  // Once the bytes run out, a further second passes without one, which ends the loop.
  EXPECT_EQ(DoorRead::TimedOut, read);
  // The LF after DoorInput's CR, and the NUL after the CR read here, belong to their CRs; the rest is as sent.
  EXPECT_EQ("0\r\n\0x"s, got);
  // Nothing here flushes, so "Q2" being sent shows that the wait flushes first. The terminal types
  // its second batch only after that text.
  EXPECT_EQ("Q1Q2", term_.sent_);
  EXPECT_FALSE(door_.CarrierLost);

  // The terminal counts reads from its start, so the next one is reads_ + 1.
  term_.HangUpAtRead(term_.reads_ + 1);
  EXPECT_EQ(DoorRead::Ended, DoorReadByte(door_, clock_.NowMs() + 1000, &byte));
  EXPECT_TRUE(door_.CarrierLost);
}

TEST_F(DoorTest, PromptTakesColourCodesAndPositionAndInputColour) {
  door_.ansi = true;
  // The trigger is the text as it goes out: the |14 before "name" has become an escape code by
  // then.
  term_.TypeAfter("name", "y");
  InputSpec spec;
  spec.prompt = "|14name|15? ";
  spec.prompt_fg = 15;
  spec.prompt_row = 22;
  spec.prompt_column = 1;
  spec.input_fg = 14;
  spec.auto_end = 1;
  spec.echo = 1;
  DoorInput(door_, spec);
  term_.Flush();
  // The cursor moves first, then colour 15 is set in full. The codes in the prompt change just the
  // foreground, 33 and back to 37, since bold stays on, and input_fg 14 sets 33 again before the
  // key is echoed.
  EXPECT_EQ("\x1b[22;1H\x1b[0;1;37m\x1b[33mname\x1b[37m? \x1b[33my\r\n", term_.sent_);
}

TEST_F(DoorTest, DetectAnsiConsumesTheReportAndKeepsKeysTypedMeanwhile) {
  // The key comes in ahead of the cursor report, so detection has to read past it to find the
  // report and hand it on to the next input.
  term_.TypeNow("y");
  const int64_t start_ms = clock_.NowMs();
  DoorDetectAnsi(door_);
  EXPECT_TRUE(door_.ansi);
  EXPECT_EQ(10, clock_.NowMs() - start_ms);  // ends when the report arrives
  InputSpec spec;
  spec.timeout_s = 3;
  spec.auto_end = 1;
  DoorInput(door_, spec);
  EXPECT_EQ("y", door_.InputAnswer);
  DoorInput(door_, spec);
  EXPECT_EQ("-1", door_.InputAnswer);  // nothing of the report is left
  EXPECT_EQ("\x1b[6n", term_.sent_);
}

// A flood typed ahead leaves a line's worth of keys, and those do not hold the wait past the caller's time.
TEST_F(DoorTest, TypeAheadKeepsALineAndTheTimeLeftHoldsWhileKeysArePending) {
  // The report comes behind the flood, so detection must read all of it to find the answer, while
  // it stores no more than 80 keys.
  term_.TypeNow(std::string(100'000, 'x'));
  DoorDetectAnsi(door_);
  EXPECT_TRUE(door_.ansi);
  EXPECT_EQ(80u, door_.pending_keys.size());
  InputSpec spec;
  spec.max_length = 1;
  spec.auto_end = 1;
  DoorInput(door_, spec);
  EXPECT_EQ("x", door_.InputAnswer);
  // Keys are still pending, but the time is up now. The deadline is checked before a stored key is
  // taken, so the answer is empty and the visit ends.
  door_.time_left_deadline_ms = clock_.NowMs();
  DoorInput(door_, spec);
  EXPECT_TRUE(door_.CarrierLost);
  EXPECT_EQ("", door_.InputAnswer);
  term_.Flush();
  EXPECT_EQ("\x1b[6n\r\nYour time online has run out; back to the board.\r\n", term_.sent_);
}

TEST_F(DoorTest, DetectAnsiGivesUpAfterTwoSeconds) {
  // An empty report makes a terminal that does not answer the query, so the wait runs to its
  // limit.
  term_.cursor_report = "";
  const int64_t start_ms = clock_.NowMs();
  DoorDetectAnsi(door_);
  EXPECT_FALSE(door_.ansi);
  EXPECT_EQ(2000, clock_.NowMs() - start_ms);
}

TEST_F(DoorTest, LocalVisitIsAlwaysAnsiAndSendsNoQuery) {
  // On a local visit ANSI is taken as given, so there is no query on the line and no wait for a
  // report.
  door_.local = true;
  DoorDetectAnsi(door_);
  term_.Flush();
  EXPECT_TRUE(door_.ansi);
  EXPECT_EQ("", term_.sent_);
}

TEST_F(DoorTest, PauseWaitsForOneKey) {
  // A key other than Enter ends the pause too, and it is not echoed: the line end follows the
  // prompt directly.
  term_.TypeAfter("Continue", "x");
  DoorPause(door_);
  term_.Flush();
  EXPECT_EQ(" Press (ENTER) to Continue \r\n", term_.sent_);
  EXPECT_FALSE(door_.CarrierLost);
}

// "INVALID RESPONSE!" blinks in light red; the prompt after it must not.
TEST_F(DoorTest, PausePromptIsPlainWhateverCameBefore) {
  door_.ansi = true;
  // Colour 12 with blink gives 0;1;5;31. Bold and blink can go off only through a reset here, so
  // the prompt starts with 0;37.
  DoorSend(door_, "BAD", {.fg = 12, .blink = 1});
  term_.TypeAfter("Continue", "x");
  DoorPause(door_);
  term_.Flush();
  EXPECT_EQ("\x1b[0;1;5;31mBAD\x1b[0;37m Press (ENTER) to Continue \r\n", term_.sent_);
}

TEST_F(DoorTest, HangUpDuringPause) {
  term_.HangUpAtRead(1);
  DoorPause(door_);
  EXPECT_TRUE(door_.CarrierLost);
}

TEST_F(DoorTest, FailedWriteIsCarrierLoss) {
  // The line takes "bye" and then drops, so the first send and its flush succeed and the loss
  // shows on the next send.
  term_.HangUpAfter("bye");
  DoorSend(door_, "bye");
  term_.Flush();
  EXPECT_FALSE(door_.CarrierLost);
  DoorSend(door_, "more");
  EXPECT_TRUE(door_.CarrierLost);
  // Once the caller is lost, a send adds nothing to the output.
  DoorSend(door_, "and more");
  EXPECT_EQ("bye", term_.sent_);
}

TEST_F(DoorTest, TimeLeftRunningOutEndsTheWait) {
  door_.time_left_deadline_ms = clock_.NowMs() + 60'000;
  InputSpec spec;
  spec.timeout_s = 240;
  spec.prompt = "Q? ";
  DoorInput(door_, spec);
  term_.Flush();
  EXPECT_TRUE(door_.CarrierLost);
  // Time online running out gives an empty answer, not the "-1" of a question's own time-out. Here
  // 60,000 ms are left of a 240,000 ms wait, so the deadline comes first.
  EXPECT_EQ("", door_.InputAnswer);
  EXPECT_EQ(door_.time_left_deadline_ms, clock_.NowMs());
  EXPECT_EQ("Q? \r\nYour time online has run out; back to the board.\r\n", term_.sent_);
}

TEST_F(DoorTest, InactivityEndsAPauseAfterFiveMinutesWithoutAKey) {
  const int64_t start_ms = clock_.NowMs();
  term_.TypeAfter("Continue", std::string(1, '\0'));  // a NUL is no key
  DoorPause(door_);
  term_.Flush();
  EXPECT_TRUE(door_.CarrierLost);
  // The NUL arrives at 10 ms. It does not end the pause, but the five minutes are counted from it,
  // hence 300,010 ms.
  EXPECT_EQ(300'000 + 10, clock_.NowMs() - start_ms);
  EXPECT_EQ(" Press (ENTER) to Continue \r\nNo key pressed for 5 minutes; back to the board.\r\n"s, term_.sent_);
}

TEST_F(DoorTest, ProgramsRunAfterOutputIsFlushed) {
  std::string sent_before_run;
  programs_.on_run = [&](const std::vector<std::string>&, const std::string&) {
    // Takes a copy of the output at the moment the program starts, which is how the test tells a
    // flush before the run from one after it.
    sent_before_run = term_.sent_;
    ProgramResult result;
    result.ran = true;
    result.exit_status = 3;
    return result;
  };
  DoorSend(door_, "building");
  ProgramResult run = DoorRun(door_, {"zip", "-q", "out.zip"}, "/tmp");
  EXPECT_EQ("building", sent_before_run);
  EXPECT_EQ(3, run.exit_status);
  const std::vector<std::vector<std::string>> expected_runs = {{"zip", "-q", "out.zip"}};
  EXPECT_EQ(expected_runs, programs_.runs_);
  // With no nearer limit on the caller's time, a program gets 300,000 ms from its start.
  EXPECT_EQ(std::vector<int64_t>{clock_.NowMs() + 300'000}, programs_.deadlines_);  // as long as one may sit idle
  EXPECT_FALSE(door_.CarrierLost);
}

TEST_F(DoorTest, ProgramOutlastingTheTimeLeftEndsTheVisit) {
  door_.time_left_deadline_ms = clock_.NowMs() + 60'000;
  programs_.on_run = [&](const std::vector<std::string>&, const std::string&) {
    // Moves the virtual time to the deadline while the program runs, as a program that uses up the
    // visit would.
    clock_.Advance(60'000);
    ProgramResult result;
    result.ran = true;
    // 128 + 15 is the shell's way to report an end by signal 15, SIGTERM.
    result.exit_status = 128 + 15;
    result.error = "was given up";
    return result;
  };
  ProgramResult run = DoorRun(door_, {"zip"}, "/tmp");
  // The earlier limit applies: 60,000 ms of time left against the usual 300,000.
  EXPECT_EQ(std::vector<int64_t>{door_.time_left_deadline_ms}, programs_.deadlines_);
  // The fake's result leaves this flag unset, so it is DoorRun that sets it, on the result and on
  // the door alike.
  EXPECT_TRUE(run.carrier_lost);
  EXPECT_TRUE(door_.CarrierLost);
  EXPECT_EQ("\r\nYour time online has run out; back to the board.\r\n", term_.sent_);
}

// Between tries at a lock: pauses on the clock until the limit, and ends at once when the caller is gone or out of
// time.
TEST_F(DoorTest, WaitToRetryPausesUntilItsLimitOrTheCallersEnd) {
  // At 20 ms a try, the limit of 1000 ms is reached after 50 pauses and the 500 ms of time left
  // after 25. With a hang-up before the fourth try, three pauses have passed, 60 ms, and the
  // fourth returns without pausing.
  struct Case {
    const char* what;
    int64_t time_left_ms;  ///< from the start
    int hang_up_after;     ///< tries; 0 = never
    DoorWait last;
    int64_t waited_ms;
    bool told_time_up;
  } cases[] = {
      {"the wait's own limit", 600'000, 0, DoorWait::GaveUp, 1000, false},
      {"the time left", 500, 0, DoorWait::Ended, 500, true},
      {"a hang-up", 600'000, 3, DoorWait::Ended, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DoorBench bench;
    const int64_t start_ms = bench.clock_.NowMs();
    bench.door_.time_left_deadline_ms = start_ms + c.time_left_ms;
    DoorWait wait = DoorWait::Again;
    for (int tries = 0; wait == DoorWait::Again; ++tries) {
      // The line drops between two calls, so the next call has to notice it by itself.
      if (c.hang_up_after > 0 && tries == c.hang_up_after) bench.term_.hung_up_ = true;
      wait = DoorWaitToRetry(bench.door_, start_ms + 1000, 20);
    }
    EXPECT_EQ(c.last, wait);
    EXPECT_EQ(c.waited_ms, bench.clock_.NowMs() - start_ms);
    // Giving up at the wait's own limit leaves the caller connected; the other ends mark the visit
    // as over.
    EXPECT_EQ(c.last == DoorWait::Ended, bench.door_.CarrierLost);
    // A caller who hung up is sent nothing; one whose time ran out is told so.
    EXPECT_EQ(c.told_time_up ? "\r\nYour time online has run out; back to the board.\r\n" : "", bench.term_.sent_);
  }
}

TEST_F(DoorTest, SendFileCarriesTheTimeLeftAndReportsALostCaller) {
  door_.time_left_deadline_ms = clock_.NowMs() + 5000;
  int64_t deadline_seen = 0;
  programs_.on_send = [&](const ZmodemSend& send) {
    deadline_seen = send.deadline_ms;
    ProgramResult result;
    result.ran = true;
    result.exit_status = 128;
    // The loss is reported in the program's result, and DoorSendFile must carry it over to the
    // door, or later sends would go on as if the caller were there.
    result.carrier_lost = true;
    return result;
  };
  // The path need not exist, because the fake takes the request without opening it. The last
  // argument must arrive as after_block_request.
  ProgramResult sent = DoorSendFile(door_, "/nonexistent/ICON.ICN", true);
  EXPECT_FALSE(sent.Succeeded());
  EXPECT_EQ(door_.time_left_deadline_ms, deadline_seen);
  ASSERT_EQ(1u, programs_.sends_.size());
  EXPECT_TRUE(programs_.sends_[0].after_block_request);
  EXPECT_TRUE(door_.CarrierLost);
}

}  // namespace
