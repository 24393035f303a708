// Reading a text file item by item.
#include "common/text_items.h"

namespace {

constexpr char kEndOfFile = '\x1a';

// Ctrl-Z ends the data, and a lone LF becomes CR LF, so the item rules below only ever meet CR LF line ends.
std::string Normalised(const std::string& data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size() && data[i] != kEndOfFile; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out += '\r';
    out += data[i];
  }
  return out;
}

bool IsSkippedBeforeItem(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

TextItemReader::TextItemReader(std::string data) : data_(Normalised(data)) {}

bool TextItemReader::AtEnd() const {
  for (size_t i = pos_; i < data_.size(); ++i) {
    if (!IsSkippedBeforeItem(data_[i])) return false;
  }
  return true;
}

bool TextItemReader::Next(std::string* item) {
  while (pos_ < data_.size() && IsSkippedBeforeItem(data_[pos_])) ++pos_;
  if (pos_ >= data_.size()) return false;
  item->clear();
  if (data_[pos_] == '"') {
    const size_t close = data_.find('"', pos_ + 1);
    const size_t end = close == std::string::npos ? data_.size() : close;
    item->assign(data_, pos_ + 1, end - pos_ - 1);
    pos_ = close == std::string::npos ? data_.size() : close + 1;
    // Whatever follows the closing quote up to the delimiter belongs to no item.
    while (pos_ < data_.size() && data_[pos_] != ',' && data_[pos_] != '\r') ++pos_;
  } else {
    const size_t end = data_.find_first_of(",\r", pos_);
    item->assign(data_, pos_, (end == std::string::npos ? data_.size() : end) - pos_);
    const size_t last = item->find_last_not_of(' ');
    item->resize(last == std::string::npos ? 0 : last + 1);
    pos_ = end == std::string::npos ? data_.size() : end;
  }
  if (pos_ < data_.size()) {
    // The delimiter; a CR takes its LF with it so the next item starts on the next line.
    if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
  }
  ++items_read_;
  return true;
}
