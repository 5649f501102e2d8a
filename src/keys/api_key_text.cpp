// api_key_text: reads an ApiKey from JSON text through nlohmann's SAX interface, which shows
// members in the order written, repeated members and what follows the value.
#include <vector>

#include "keys/api_key.h"
#include "keys/api_key_errors.h"
#include "platform/text/counting_iterator.h"

namespace keys {

namespace {

using nlohmann::json;

bool is_json_whitespace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The SAX handler: every callback returns false to end the reading at the first error.
class ApiKeyTextReader {
 public:
  explicit ApiKeyTextReader(std::string_view text) : text_(text) {}

  text::ReadProgress* progress() { return &progress_; }

  Parsed<ApiKey> result() && {
    if (error_.empty() && name_ && value_ && finished_) {
      return {ApiKey{std::move(*name_), std::move(*value_)}, {}};
    }
    if (error_.empty()) fail_at("EOF while parsing a value", text_.size());
    return {std::nullopt, std::move(error_)};
  }

  /// The reader skips a byte-order mark (and stumbles over a part of one); here its first
  /// byte is one like any other that can't start a value.
  bool refuse_byte_order_mark() {
    if (!text_.starts_with(kByteOrderMark.front())) return false;
    fail_at("expected value", 1);
    return true;
  }

  bool null() { return scalar(json(nullptr), progress_.consumed); }
  bool boolean(bool value) { return scalar(json(value), progress_.consumed); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value), number_end()); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value), number_end()); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(json(value), number_end());
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool string(json::string_t& value) {
    read_token(Token::kValue, progress_.consumed);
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
    read_token(Token::kKey, progress_.consumed);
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

  bool parse_error(std::size_t position, const std::string&, const json::exception&) {
    if (progress_.past_end) {
      fail_at(end_of_text_cause(), text_.size());
    } else {
      syntax_error(std::min(position, text_.size()));
    }
    return false;
  }

 private:
  enum class Form { kNone, kObject, kArray };
  enum class Field { kName, kValue, kSkip };
  // The last token that a callback reported, from which the next one that may follow is known.
  enum class Token { kNone, kOpen, kKey, kValue };

  // Inside a member value that the object form ignores.
  bool skipping() const {
    return open_.size() > 1 ||
           (open_.size() == 1 && form_ == Form::kObject && field_ == Field::kSkip);
  }

  void read_token(Token token, std::size_t end) {
    last_token_ = token;
    last_end_ = end;
  }

  std::size_t number_end() const { return text::end_of_number(text_, progress_); }

  bool scalar(const json& value, std::size_t end) {
    read_token(Token::kValue, end);
    if (skipping()) return true;
    return fail(wrong_kind(found_kind(value), open_.empty() ? kExpectedStruct : kExpectedString));
  }

  bool open(Form kind, std::string_view found) {
    read_token(Token::kOpen, progress_.consumed);
    if (open_.empty()) {
      form_ = kind;
    } else if (!skipping()) {
      return fail(wrong_kind(found, kExpectedString));
    }
    open_.push_back(kind);
    return true;
  }

  bool close() {
    read_token(Token::kValue, progress_.consumed);
    open_.pop_back();
    if (!open_.empty()) return true;
    if (form_ == Form::kObject) {
      if (!name_) return fail(missing_field("name"));
      if (!value_) return fail(missing_field("value"));
    }
    finished_ = true;
    // Only whitespace may follow the value.
    const std::size_t rest = skip_whitespace(progress_.consumed);
    if (rest < text_.size()) return fail_at("trailing characters", rest + 1);
    return true;
  }

  // Two elements read: the array must end here.
  bool after_second_element() {
    const std::size_t next = skip_whitespace(progress_.consumed);
    if (next >= text_.size()) return fail_at("EOF while parsing a list", text_.size());
    if (text_[next] == ']') return true;
    if (text_[next] == ',') {
      const std::size_t after = skip_whitespace(next + 1);
      if (after < text_.size() && text_[after] == ']') return fail_at("trailing comma", after + 1);
      return fail_at("trailing characters", std::min(after + 1, text_.size()));
    }
    return fail_at("trailing characters", next + 1);
  }

  // The text ended inside a token, or before the value was complete.
  std::string end_of_text_cause() const {
    std::size_t at = skip_whitespace(last_end_);
    if (at < text_.size() && (text_[at] == ':' || text_[at] == ',')) at = skip_whitespace(at + 1);
    if (at < text_.size() && text_[at] == '"') return "EOF while parsing a string";
    if (open_.empty()) return "EOF while parsing a value";
    return open_.back() == Form::kArray ? "EOF while parsing a list"
                                        : "EOF while parsing an object";
  }

  // Walks from the end of the last reported token over what may follow it to the byte that
  // does not fit; `position` is how far the reader got inside a token that went wrong.
  void syntax_error(std::size_t position) {
    const bool in_array = !open_.empty() && open_.back() == Form::kArray;
    std::size_t at = skip_whitespace(last_end_);
    bool after_comma = false;
    if (at >= text_.size()) {
      fail_at("EOF while parsing a value", text_.size());
      return;
    }
    if (last_token_ == Token::kKey) {
      if (text_[at] != ':') {
        fail_at("expected `:`", at + 1);
        return;
      }
      at = skip_whitespace(at + 1);
    } else if (last_token_ == Token::kValue) {
      if (text_[at] != ',') {
        fail_at(in_array ? "expected `,` or `]`" : "expected `,` or `}`", at + 1);
        return;
      }
      at = skip_whitespace(at + 1);
      after_comma = true;
    }
    if (at >= text_.size()) {
      fail_at("EOF while parsing a value", text_.size());
      return;
    }
    const char found = text_[at];
    const bool key_expected =
        !open_.empty() && !in_array && (last_token_ == Token::kOpen || after_comma);
    if (after_comma && found == (key_expected ? '}' : ']')) {
      fail_at("trailing comma", at + 1);
    } else if (found == '"') {
      fail_at(string_error(position), position);
    } else if (key_expected) {
      fail_at("key must be a string", at + 1);
    } else if (found == '-' || (found >= '0' && found <= '9')) {
      fail_at("invalid number", position);
    } else if (found == 't' || found == 'f' || found == 'n') {
      fail_at("expected ident", position);
    } else {
      fail_at("expected value", at + 1);
    }
  }

  // A string that went wrong at the byte before `position`: a control character, a byte
  // that is no UTF-8 or ends a sequence early, or else an escape.
  std::string string_error(std::size_t position) const {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text_[at]); };
    const unsigned bad = position > 0 ? byte(position - 1) : 0u;
    if (bad < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (bad >= 0x80 || (position > 1 && byte(position - 2) >= 0x80)) {
      return "invalid unicode code point";
    }
    return "invalid escape";
  }

  std::size_t skip_whitespace(std::size_t at) const {
    while (at < text_.size() && is_json_whitespace(text_[at])) ++at;
    return at;
  }

  bool fail(std::string message) { return fail_at(std::move(message), progress_.consumed); }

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
  text::ReadProgress progress_;
  std::vector<Form> open_;
  Form form_ = Form::kNone;
  Field field_ = Field::kSkip;
  std::size_t elements_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> value_;
  bool finished_ = false;
  Token last_token_ = Token::kNone;
  std::size_t last_end_ = 0;
  std::string error_;
};

}  // namespace

Parsed<ApiKey> api_key_from_json_text(std::string_view text) {
  ApiKeyTextReader reader(text);
  if (reader.refuse_byte_order_mark()) return std::move(reader).result();
  text::CountingIterator first(text.data(), reader.progress());
  text::CountingIterator last(text.data() + text.size(), reader.progress());
  json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true);
  return std::move(reader).result();
}

}  // namespace keys
