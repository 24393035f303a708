// Date stamps (yyyymmdd as one integer) and the local calendar date and time they come from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CivilDate {
  int year = 0;
  int month = 0;  ///< 1..12
  int day = 0;    ///< 1..31
};

struct LocalTime {
  CivilDate date;
  int hour = 0;  ///< 0..23
  int minute = 0;
  int second = 0;
};

/// The system's local date and time now.
LocalTime LocalNow();

/// year * 10000 + month * 100 + day.
int32_t DateStampOf(const CivilDate& date);

/// The stamp as written to a file: one blank, then the eight digits.
std::string DateStampText(int32_t stamp);

/// The value of a stamp read back: leading blanks ignored, the value of the digits that follow; empty gives 0.
int32_t ParseDateStamp(std::string_view text);

/// "mm-dd-yyyy", the date form of log lines.
std::string LogDateText(const CivilDate& date);

/// "hh:mm:ss", 24-hour clock.
std::string LogTimeText(const LocalTime& time);
