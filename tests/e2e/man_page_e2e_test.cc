// kaven --help and the manual page agree: every option the program lists, with each of its forms, is in the page,
// and the page names no option the program lacks.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"
#include "tools/rip_caller.h"

namespace {

/// The words of a request line's arguments, double quotes grouping blanks.
std::vector<std::string> MacroArguments(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

/// The page's running text: requests dropped, font macros' arguments joined as they are set (the alternating ones
/// without a blank), escapes for hyphens and fonts undone, blanks collapsed.
std::string PageText(const std::string& roff) {
  static const std::set<std::string> kAlternating = {"BI", "IB", "BR", "RB", "IR", "RI"};
  std::istringstream lines(roff);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '.') {
      const size_t blank = line.find(' ');
      const std::string macro = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
      const std::vector<std::string> args =
          blank == std::string::npos ? std::vector<std::string>{} : MacroArguments(line.substr(blank + 1));
      line.clear();
      for (const std::string& arg : args) line += (kAlternating.count(macro) || line.empty() ? "" : " ") + arg;
    }
    text += line + " ";
  }
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(" +"), " ");
}

std::string HelpText() {
  std::string err, out;
  EXPECT_EQ(0, RunDoorToEnd(KavenCommand({"--help"}), ".", &out, &err)) << err;
  return out;
}

std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> options;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  return options;
}

TEST(ManPageE2eTest, KavenHelpAndTheManualPageAgree) {
  const std::string help = HelpText();
  const std::string page = PageText(TestFileContents(std::string(MAN_DIR) + "/kaven.1"));
  ASSERT_NE(std::string::npos, page.find("EXIT STATUS")) << page;
  EXPECT_EQ(LongOptions(help), LongOptions(page));

  // Each entry of the option list ("  --line fd:N   the caller ..."): the option with its value as the page shows it.
  std::istringstream lines(help);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch entry;
    if (!std::regex_search(line, entry, std::regex(R"(^  (--[a-z-]+|[A-Z][A-Z-]+)( [^ ]+)?  )"))) continue;
    ++entries;
    const std::string form = entry[1].str() + entry[2].str();
    EXPECT_NE(std::string::npos, page.find(form)) << form;
  }
  EXPECT_LE(12, entries) << help;
}

}  // namespace
