// File queries kept ahead of their answers: which icons to ask next, and which answers are sure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class IconVerdict { Unknown, Present, Missing };

/// A terminal's answer to a file query, without its CR.
struct FileAnswer {
  /// None: no answer in time; Unclear: anything but "0", "1" or "1." and digits.
  enum class Kind { None, Held, Missing, Unclear };
  static constexpr size_t kLongest = 12;  ///< "1." and the digits of any icon's size
  Kind kind = Kind::None;
  int64_t size = -1;  ///< Held: the size a mode 02 answer gave; -1 for a bare "1" (a terminal that ignores the mode)
};

/// The answer text read: "0" is Missing, "1" Held, "1.<size>" Held with its size; anything else Unclear.
FileAnswer ReadFileAnswer(std::string_view answer);

/// File queries kept ahead, without any I/O: the scan sends the queries it is given, feeds in every byte
/// the terminal sends, says when a wait until deadline_ms() has run out, and shows each icon once its verdict is known.
///
/// An answer is "0", "1" or "1.<size>" and a CR, with no name, so answers can only be matched by position, and a
/// single lost one would shift every later answer onto the wrong icon. So queries go out in groups of up to
/// kQueriesAhead, the next group only once the last one is fully answered, and a group's answers count only then: a
/// lost answer shows as a wait that runs out, never as a verdict. A malformed answer, or no answer kAnswerWaitMs after
/// the previous one, gives the pipelining up: the window then reads until the line has been quiet for kAnswerWaitMs
/// (at most that long per query still unanswered), so that late answers are swallowed, and ends with the unsure icons
/// left Unknown, to be asked one at a time.
class QueryWindow {
 public:
  static constexpr int kQueriesAhead = 8;
  static constexpr int64_t kAnswerWaitMs = 3000;

  /// Icons from first to the end of asked are the window's. An icon whose asked entry is false gets no query and is
  /// Missing from the start. The first answer may take first_answer_wait_ms (a terminal may pause before it reads).
  QueryWindow(std::vector<bool> asked, int first, int64_t first_answer_wait_ms = kAnswerWaitMs);

  /// The icons whose queries are to go out now, in order: the next group, once every earlier answer has come in.
  /// Empty while answers are awaited and once the pipelining has ended.
  std::vector<int> TakeQueries(int64_t now_ms);

  /// One byte from the terminal, as DoorReadByte gives it: without the LF or NUL that may follow a CR. CAN and BS,
  /// which no answer holds, are a Zmodem receiver's reply to a cancel and are passed over.
  void Feed(char byte, int64_t now_ms);

  /// The wait until deadline_ms() has run out without a byte.
  void WaitRanOut(int64_t now_ms);

  int64_t deadline_ms() const { return deadline_ms_; }

  /// Nothing more to read: every asked icon has its answer, or the pipelining was given up and the line is quiet.
  bool ended() const { return phase_ == Phase::Ended; }

  /// Well-formed answers taken so far, in the order of their queries (late ones while draining are not).
  int answers_in() const { return answers_in_; }
  /// The terminal has sent anything at all, answers or not.
  bool heard() const { return heard_; }

  IconVerdict verdict(int icon) const;
  /// The icon's answer once sure (kind None until then, and for an icon left unsure).
  const FileAnswer& answer(int icon) const { return answers_[icon]; }

 private:
  enum class Phase { Asking, Draining, Ended };

  void GiveUp(int64_t now_ms);

  std::vector<bool> asked_;
  std::vector<FileAnswer> answers_;
  int next_;                      ///< the first icon not yet in a group
  std::vector<int> group_;        ///< the icons asked in the group awaiting answers
  std::vector<FileAnswer> group_answers_;  ///< the answers that came in for it, in order
  std::string answer_text_;               ///< the answer coming in, up to its CR
  Phase phase_ = Phase::Asking;
  int64_t deadline_ms_ = 0;
  int64_t drain_limit_ms_ = 0;
  int64_t first_answer_wait_ms_;
  bool first_group_ = true;
  int answers_in_ = 0;
  bool heard_ = false;
};
