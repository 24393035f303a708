// Splitting the archiver command into words.
#include "door/command_words.h"

#include <gtest/gtest.h>

// Runs command strings through SplitCommandWords: blanks and tabs part words, quotes group them,
// backslashes and shell characters stay literal, and an unclosed quote fails with a message.
TEST(CommandWordsTest, SplitsLikeAShellWithoutOne) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"zip -j -q", {"zip", "-j", "-q"}},
      {"  zip\t-j   -q  ", {"zip", "-j", "-q"}},
      {"", {}},
      {"   ", {}},
      {"\"/opt/my zip/zip\" -j", {"/opt/my zip/zip", "-j"}},
      {"zip -P 'two words'", {"zip", "-P", "two words"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" y", {"x", "", "y"}},
      {"say \"it's\" 'a \"b\"'", {"say", "it's", "a \"b\""}},
      {"C:\\PKZIP\\PKZIP.EXE -a", {"C:\\PKZIP\\PKZIP.EXE", "-a"}},
      {"zip; rm -rf $HOME `x`", {"zip;", "rm", "-rf", "$HOME", "`x`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts non-empty so that the blank texts, which expect no words, catch a splitter that
    // appends instead of replacing.
    std::vector<std::string> words{"left over"};
    std::string err;
    ASSERT_TRUE(SplitCommandWords(c.text, &words, &err)) << err;
    EXPECT_EQ(c.words, words);
  }
}

TEST(CommandWordsTest, UnclosedQuoteIsAnError) {
  // The last text is a lone opening quote, which must fail, whereas the closed pair in x "" y
  // gives an empty word.
  for (const char* text : {"zip \"-j", "zip 'x", "\""}) {
    SCOPED_TRACE(text);
    std::vector<std::string> words;
    std::string err;
    EXPECT_FALSE(SplitCommandWords(text, &words, &err));
    EXPECT_NE(std::string::npos, err.find("unclosed")) << err;
  }
}
