// Splitting the sysop's archiver command into program words.
#include "door/command_words.h"

// Walks the text once, gathering characters into a word that a blank or tab outside quotes ends;
// quote holds the open quote character, so the other kind is plain text inside it ("it's" gives
// it's).
bool SplitCommandWords(std::string_view text, std::vector<std::string>* words, std::string* err) {
  words->clear();
  std::string word;
  bool in_word = false;  // an empty quoted part still makes a word
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words->push_back(std::move(word));
      // push_back moved the word out, which leaves its contents unspecified, so it is cleared
      // before the next one.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) {
    *err = std::string("unclosed ") + quote + " in the command \"" + std::string(text) + "\"";
    return false;
  }
  if (in_word) words->push_back(std::move(word));
  return true;
}
