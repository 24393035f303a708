// Date stamps and the local calendar date and time they come from.
#include "common/date_stamp.h"

#include <cstdio>
#include <ctime>

#include "common/number_text.h"

LocalTime LocalNow() {
  const time_t now = time(nullptr);
  struct tm parts = {};
  localtime_r(&now, &parts);
  LocalTime local;
  local.date.year = parts.tm_year + 1900;
  local.date.month = parts.tm_mon + 1;
  local.date.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  return local;
}

int32_t DateStampOf(const CivilDate& date) { return date.year * 10000 + date.month * 100 + date.day; }

std::string DateStampText(int32_t stamp) { return NumberText(stamp); }

int32_t ParseDateStamp(std::string_view text) {
  size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return 0;
  int64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    if (value > INT32_MAX) return INT32_MAX;  // no stamp comes near this; a damaged one must not wrap
  }
  return static_cast<int32_t>(value);
}

std::string LogDateText(const CivilDate& date) {
  char text[32];
  snprintf(text, sizeof text, "%02d-%02d-%04d", date.month, date.day, date.year);
  return text;
}

std::string LogTimeText(const LocalTime& time) {
  char text[32];
  snprintf(text, sizeof text, "%02d:%02d:%02d", time.hour, time.minute, time.second);
  return text;
}
