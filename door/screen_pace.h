// How far the caller's terminal has read what the door sent, judged from the answers to the file queries, so that the
// icon check's status screen takes only what the line can spare.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>

/// A model of the line without any I/O: fed the offsets (counted over everything the door sent) at which file
/// queries and status frames end, and the times they went out and the answers came in.
///
/// The queries of a group go out back to back, so their answers come in as fast as the terminal reads them: the
/// spacing of those answers gives the rate at which the terminal reads. The shortest wait for an answer beyond the
/// query's own line time gives its round trip. From the two, each answer tells how far the terminal had read by then.
/// A frame sent behind a group of queries costs nothing while it is read within that round trip (the line would idle
/// until the next group); any other frame waits until the terminal has read the frame before it, and all of them
/// together take at most an eighth of the line.
class ScreenPace {
 public:
  /// A file query went out at now_ms: the bytes from begin up to end of all the door has sent.
  void QuerySent(int64_t begin, int64_t end, int64_t now_ms);
  /// The oldest query not yet answered was answered at now_ms.
  void Answered(int64_t now_ms);
  /// A frame whose bytes end at end went out at now_ms.
  void FrameSent(int64_t end, int64_t now_ms);

  /// Frames of these many bytes, sent now behind the queries on the line, are read before the answers to those
  /// queries can be back: on a terminal that keeps up, every frame goes.
  bool FitsInRoundTrip(int64_t bytes) const;
  /// A frame of these many bytes may go now: the terminal has read the frame before it, and the screen keeps to its
  /// share of the line.
  bool FrameDue(int64_t bytes, int64_t now_ms) const;

 private:
  struct Query {
    int64_t begin;
    int64_t end;
    int64_t sent_ms;
    int64_t batch;  ///< queries of one batch went out back to back
  };

  /// The line time of bytes at the rate read so far; 0 while the terminal seems to read at once.
  double LineMs(int64_t bytes) const;
  double RoundTripMs() const;
  /// Everything sent up to end was on the line by now_ms.
  void Carry(int64_t end, int64_t now_ms);

  std::deque<Query> unanswered_;
  int64_t batch_ = 0;  ///< answers so far: a query sent before the next answer is in the batch of the one before
  bool have_answered_ = false;
  Query last_answered_{};
  int64_t last_answered_ms_ = 0;
  int64_t rate_bytes_ = 0;  ///< the bytes between answered queries of one batch
  int64_t rate_ms_ = 0;     ///< and the time between their answers
  int64_t shortest_wait_ms_ = std::numeric_limits<int64_t>::max();  ///< the quickest answer of a batch's first query
  int64_t shortest_wait_bytes_ = 0;                                  ///< that query's own bytes
  int64_t sent_ = 0;            ///< the end of everything the model was told of
  double all_read_ms_ = 0;      ///< when the terminal will have read all of it
  int64_t frame_end_ = 0;       ///< the end of the last frame
  double frame_read_ms_ = 0;    ///< when the terminal will have read it
  int64_t last_frame_ms_ = std::numeric_limits<int64_t>::min() / 2;
};
