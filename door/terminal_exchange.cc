// The exchanges with the caller's terminal that several steps share.
#include "door/terminal_exchange.h"

#include <algorithm>

#include "door/visit.h"

namespace {

constexpr char kTitleText[] = "KAVEN v2.00 - RIPscrip Icon Update";
constexpr char kLocalNotice[] = "TO CONSERVE THE USER'S TIME, DISPLAY ON THE LOCAL SCREEN WILL BE MINIMAL!!! ";
constexpr int kLocalNoticeRow = 22;
constexpr int64_t kQuietLineMs = 1000;
constexpr int64_t kMostQuietWaitMs = 10'000;
constexpr int kMostSilentQueriesInARow = 2;

}  // namespace

void ShowTitleFrame(Visit& visit) {
  SendRip(visit, "!|1B00000200LC030F000F080700000F07000000|#");
  SendRip(visit, "!|1U0A08HI0W0000<>|#");
  SendRip(visit, "!|c01|#");
  SendRip(visit, "!|Y01000100|#");
  SendRip(visit, std::string("!|@0K08") + kTitleText + "|#");
  DoorLocal(visit.door, kLocalNoticeRow, kLocalNotice);
  DoorLocal(visit.door, 1, "");
}

void SendRip(Visit& visit, std::string_view command) {
  std::string line = "\r";
  line += command;
  line += '\r';
  DoorSend(visit.door, line);
}

std::string RipText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '|' || c == '!') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void AwaitCaller(Visit& visit, int32_t timeout_s, int auto_end, int64_t idle_since_ms) {
  InputSpec wait;
  wait.max_length = 1;
  wait.timeout_s = timeout_s;
  wait.auto_end = auto_end;
  wait.idle_since_ms = idle_since_ms;
  DoorDiscardInput(visit.door);
  DoorInput(visit.door, wait);
}

void AwaitQuietLine(Visit& visit) {
  Door& door = visit.door;
  const int64_t limit_ms = door.clock->NowMs() + kMostQuietWaitMs;
  char byte;
  while (door.clock->NowMs() < limit_ms &&
         DoorReadByte(door, std::min(door.clock->NowMs() + kQuietLineMs, limit_ms), &byte) == DoorRead::Byte) {
  }
}

int64_t SilentSince(const Visit& visit, int64_t silent_since_ms, int64_t asked_ms) {
  if (visit.door.InputAnswer != kInputTimedOut) return -1;
  return silent_since_ms >= 0 ? silent_since_ms : asked_ms;
}

void SendFileQuery(Visit& visit, const std::string& name) { SendRip(visit, "!|1F020000" + name + "|#"); }

FileAnswer AskTerminalForFile(Visit& visit, const std::string& name, int64_t wait_ms) {
  // An answer that came in after an earlier query's limit must not be taken for this one's.
  DoorDiscardInput(visit.door);
  SendFileQuery(visit, name);
  InputSpec wait;
  wait.max_length = static_cast<int>(FileAnswer::kLongest);
  wait.timeout_s = static_cast<int32_t>((wait_ms + 999) / 1000);
  DoorInput(visit.door, wait);
  if (visit.door.InputAnswer == kInputTimedOut) return FileAnswer{};
  return ReadFileAnswer(visit.door.InputAnswer);
}

bool RunQueryWindow(Visit& visit, QueryWindow& window, const std::vector<std::string>& names,
                    const std::function<bool()>& show_sure, ScreenPace* pace) {
  Door& door = visit.door;
  for (;;) {
    for (int icon : window.TakeQueries(door.clock->NowMs())) {
      const int64_t begin = door.sent_bytes;
      SendFileQuery(visit, names[icon]);
      if (pace) pace->QuerySent(begin, door.sent_bytes, door.clock->NowMs());
    }
    if (!show_sure()) return false;
    if (window.ended()) return true;
    char byte;
    switch (DoorReadByte(door, window.deadline_ms(), &byte)) {
      case DoorRead::Byte: {
        const int answered = window.answers_in();
        window.Feed(byte, door.clock->NowMs());
        if (pace && window.answers_in() > answered) pace->Answered(door.clock->NowMs());
        break;
      }
      case DoorRead::TimedOut:
        window.WaitRanOut(door.clock->NowMs());
        break;
      case DoorRead::Ended:
        return true;
    }
  }
}

std::vector<FileAnswer> AskTerminalForFiles(Visit& visit, const std::vector<std::string>& names,
                                            int64_t first_wait_ms) {
  std::vector<FileAnswer> answers(names.size());
  DoorDiscardInput(visit.door);
  QueryWindow window(std::vector<bool>(names.size(), true), 0, first_wait_ms);
  RunQueryWindow(visit, window, names, [] { return true; });
  for (size_t i = 0; i < names.size(); ++i) answers[i] = window.answer(static_cast<int>(i));
  // A terminal that has sent nothing at all by now will not answer one query at a time either; one that did, even
  // if only bytes that spoiled the window, is asked about each icon left unsure.
  int silent_in_a_row = 0;
  for (size_t i = 0; window.heard() && i < names.size() && !visit.door.CarrierLost; ++i) {
    if (answers[i].kind != FileAnswer::Kind::None) continue;
    if (silent_in_a_row == kMostSilentQueriesInARow) break;
    answers[i] = AskTerminalForFile(visit, names[i], QueryWindow::kAnswerWaitMs);
    silent_in_a_row = answers[i].kind == FileAnswer::Kind::None ? silent_in_a_row + 1 : 0;
  }
  return answers;
}
