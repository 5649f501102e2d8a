// An input iterator over a text for nlohmann's SAX reader that counts the bytes the reader has
// taken and notes when it asked for one past the end, so that a handler knows where reading
// stands without reading the library's message texts.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace text {

/// Where a reader stands in its text.
struct ReadProgress {
  std::size_t consumed = 0;  // bytes taken so far
  bool past_end = false;     // the reader asked for a byte after the last one
};

/// Where the number that the reader of `text` has just reported ends: the reader knows a
/// number only once it has taken the byte after it (unless the text ended there).
inline std::size_t end_of_number(std::string_view text, const ReadProgress& progress) {
  std::size_t end = progress.consumed;
  if (end > 0 && end <= text.size() && (text[end - 1] < '0' || text[end - 1] > '9')) --end;
  return end;
}

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, ReadProgress* progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++progress_->consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  // The reader compares with the end before each byte it takes.
  bool operator==(const CountingIterator& other) const {
    const bool at_end = at_ == other.at_;
    if (at_end) progress_->past_end = true;
    return at_end;
  }

 private:
  const char* at_;
  ReadProgress* progress_;
};

}  // namespace text
