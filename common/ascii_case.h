// Letter case the DOS way: only the ASCII letters change, whatever the locale.
#pragma once

#include <string>
#include <string_view>

char UpperAscii(char c);

/// text with its ASCII letters upper-cased, as answers, file names and drop-file words are compared.
std::string UpperCased(std::string_view text);
