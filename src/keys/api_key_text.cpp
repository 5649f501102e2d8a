// api_key_text: reads an ApiKey from JSON text through nlohmann's SAX interface, which shows
// members in the order written, repeated members and what follows the value.
#include <iterator>
#include <vector>

#include "keys/api_key.h"
#include "keys/api_key_errors.h"
#include "platform/text/utf8.h"

namespace keys {

namespace {

using nlohmann::json;

bool is_json_whitespace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// An input iterator over the text that counts how many bytes the parser has taken, so that
// errors found in the handler carry the position where reading stopped.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

// The SAX handler: every callback returns false to end the reading at the first error.
class ApiKeyTextReader {
 public:
  explicit ApiKeyTextReader(std::string_view text) : text_(text) {}

  std::size_t* consumed() { return &consumed_; }

  Parsed<ApiKey> result() && {
    if (error_.empty() && name_ && value_ && finished_) {
      return {ApiKey{std::move(*name_), std::move(*value_)}, {}};
    }
    if (error_.empty()) fail_at("EOF while parsing a value", text_.size());
    return {std::nullopt, std::move(error_)};
  }

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(json(value));
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool string(json::string_t& value) {
    if (skipping()) return true;
    if (open_.empty()) return fail(wrong_kind(found_kind(json(value)), kExpectedStruct));
    if (form_ == Form::kObject) {
      (field_ == Field::kName ? name_ : value_) = std::move(value);
      return true;
    }
    if (elements_ == 0) {
      name_ = std::move(value);
      ++elements_;
      return true;
    }
    value_ = std::move(value);
    ++elements_;
    return after_second_element();
  }

  bool start_object(std::size_t) { return open(Form::kObject, "map"); }
  bool start_array(std::size_t) { return open(Form::kArray, "sequence"); }

  bool key(json::string_t& member) {
    if (open_.size() > 1) return true;
    if (member == "name" || member == "value") {
      const bool is_name = member == "name";
      if ((is_name ? name_ : value_).has_value()) return fail(duplicate_field(member));
      field_ = is_name ? Field::kName : Field::kValue;
    } else {
      field_ = Field::kSkip;
    }
    return true;
  }

  bool end_object() { return close(); }

  bool end_array() {
    if (open_.size() == 1 && elements_ < 2)
      return fail(wrong_count(elements_, kExpectedTwoElements));
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fail(describe_syntax_error(e.what()));
    return false;
  }

 private:
  enum class Form { kNone, kObject, kArray };
  enum class Field { kName, kValue, kSkip };

  // Inside a member value that the object form ignores.
  bool skipping() const {
    return open_.size() > 1 ||
           (open_.size() == 1 && form_ == Form::kObject && field_ == Field::kSkip);
  }

  bool scalar(const json& value) {
    if (skipping()) return true;
    return fail(wrong_kind(found_kind(value), open_.empty() ? kExpectedStruct : kExpectedString));
  }

  bool open(Form kind, std::string_view found) {
    if (open_.empty()) {
      form_ = kind;
    } else if (!skipping()) {
      return fail(wrong_kind(found, kExpectedString));
    }
    open_.push_back(kind);
    return true;
  }

  bool close() {
    open_.pop_back();
    if (!open_.empty()) return true;
    if (form_ == Form::kObject) {
      if (!name_) return fail(missing_field("name"));
      if (!value_) return fail(missing_field("value"));
    }
    finished_ = true;
    // Only whitespace may follow the value.
    const std::size_t rest = skip_whitespace(consumed_);
    if (rest < text_.size()) return fail_at("trailing characters", rest + 1);
    return true;
  }

  // Two elements read: the array must end here.
  bool after_second_element() {
    const std::size_t next = skip_whitespace(consumed_);
    if (next >= text_.size()) return fail_at("EOF while parsing a list", text_.size());
    if (text_[next] == ']') return true;
    if (text_[next] == ',') {
      const std::size_t after = skip_whitespace(next + 1);
      if (after < text_.size() && text_[after] == ']') return fail_at("trailing comma", after + 1);
      return fail_at("trailing characters", std::min(after + 1, text_.size()));
    }
    return fail_at("trailing characters", next + 1);
  }

  std::string describe_syntax_error(std::string_view what) const {
    const bool closes = what.find("unexpected '}'") != std::string_view::npos ||
                        what.find("unexpected ']'") != std::string_view::npos;
    if (closes && consumed_ > 0 && follows_comma(consumed_ - 1)) return "trailing comma";
    if (consumed_ >= text_.size()) {
      if (what.find("missing closing quote") != std::string_view::npos) {
        return "EOF while parsing a string";
      }
      if (open_.empty()) return "EOF while parsing a value";
      return open_.back() == Form::kArray ? "EOF while parsing a list"
                                          : "EOF while parsing an object";
    }
    // Our own wording: the parser's detail without its echo of the input.
    std::string detail(what);
    if (const auto dash = detail.find(" - "); dash != std::string::npos) detail.erase(0, dash + 3);
    if (const auto echo = detail.find("; last read: "); echo != std::string::npos) {
      const auto end = detail.find("'; ", echo + 14);
      detail.erase(echo, end == std::string::npos ? std::string::npos : end + 1 - echo);
    }
    return "invalid JSON: " + text::utf8_lossy(detail);
  }

  // Whether the last non-whitespace byte before `at` is a comma.
  bool follows_comma(std::size_t at) const {
    while (at > 0 && is_json_whitespace(text_[at - 1])) --at;
    return at > 0 && text_[at - 1] == ',';
  }

  std::size_t skip_whitespace(std::size_t at) const {
    while (at < text_.size() && is_json_whitespace(text_[at])) ++at;
    return at;
  }

  bool fail(std::string message) { return fail_at(std::move(message), consumed_); }

  // `offset`: how many bytes had been read when reading stopped.
  bool fail_at(std::string message, std::size_t offset) {
    if (!error_.empty()) return false;
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = std::move(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(offset - line_start);
    return false;
  }

  std::string_view text_;
  std::size_t consumed_ = 0;
  std::vector<Form> open_;
  Form form_ = Form::kNone;
  Field field_ = Field::kSkip;
  std::size_t elements_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> value_;
  bool finished_ = false;
  std::string error_;
};

}  // namespace

Parsed<ApiKey> api_key_from_json_text(std::string_view text) {
  ApiKeyTextReader reader(text);
  CountingIterator first(text.data(), reader.consumed());
  CountingIterator last(text.data() + text.size(), reader.consumed());
  json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true);
  return std::move(reader).result();
}

}  // namespace keys
