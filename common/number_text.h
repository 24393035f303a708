// Numbers written as text the DOS way: a blank stands where a minus sign would.
#pragma once

#include <cstdint>
#include <string>

/// " 5" for 5, " 0" for 0, "-5" for -5.
std::string NumberText(int64_t number);
