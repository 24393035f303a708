// Reading a text file item by item, as KAVEN.CFG and KAVEN.DAT are read.
#pragma once

#include <cstddef>
#include <string>

/// Splits file contents into text items. Before an item blanks, tabs and line feeds are skipped. An item that begins
/// with a double quote runs to the next double quote; any other item runs to the next comma or line end and loses its
/// trailing blanks. A Ctrl-Z byte ends the data. A line feed that does not follow a carriage return is a line end too,
/// so files edited on Linux read exactly like their CR LF twins.
class TextItemReader {
 public:
  explicit TextItemReader(std::string data);

  /// Reads the next item into *item. False when no item is left (end of data or Ctrl-Z).
  bool Next(std::string* item);

  /// True when nothing but skipped characters (blanks, tabs, line feeds) is left before the end or a Ctrl-Z.
  bool AtEnd() const;

  /// Number of items read so far; the line number of a well-formed one-item-per-line file.
  int items_read() const { return items_read_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int items_read_ = 0;
};
