// Splitting the sysop's archiver command into program words, the way a shell would group quotes, without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Splits text at blanks and tabs. A part in double or single quotes keeps its blanks (the quotes go); parts that touch
/// form one word ("a"b -> ab); "" gives an empty word. Backslashes are ordinary characters, so DOS-style paths pass
/// unchanged. False (with *err) on an unclosed quote.
bool SplitCommandWords(std::string_view text, std::vector<std::string>* words, std::string* err);
