// Numbers written as text the DOS way.
#include "common/number_text.h"

std::string NumberText(int64_t number) {
  if (number < 0) return std::to_string(number);
  return " " + std::to_string(number);
}
