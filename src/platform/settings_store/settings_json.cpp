// The settings file's reader: nlohmann's SAX parser builds the value here, so that the depth is
// checked as each array or object opens and the bytes of each top-level member are known.
#include "platform/settings_store/settings_json.h"

#include <optional>
#include <vector>

#include "platform/text/counting_iterator.h"

namespace settings_store {

namespace {

using nlohmann::json;

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

class ContentBuilder {
 public:
  explicit ContentBuilder(std::string_view text) : text_(text) {}

  text::ReadProgress* progress() { return &progress_; }

  /// `read`: whether the parser took the whole text as one value.
  Content result(bool read) && {
    Content content;
    if (too_deep_) {
      content.status = ContentStatus::kTooDeep;
    } else if (!read) {
      content.status = ContentStatus::kNotJson;
    } else if (!root_.is_object()) {
      content.status = ContentStatus::kNotObject;
    } else {
      content.status = ContentStatus::kObject;
      content.members = std::move(root_);
      content.member_texts = std::move(member_texts_);
    }
    return content;
  }

  bool null() { return add(nullptr, progress_.consumed); }
  bool boolean(bool value) { return add(value, progress_.consumed); }
  bool number_integer(json::number_integer_t value) { return add(value, number_end()); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value, number_end()); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return add(value, number_end());
  }
  bool string(json::string_t& value) { return add(std::move(value), progress_.consumed); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }

  bool key(json::string_t& name) {
    if (in_top_object()) {
      // The member starts after the blanks and the comma that follow the previous one.
      std::size_t at = skip_blanks(member_end_);
      if (at < text_.size() && text_[at] == ',') at = skip_blanks(at + 1);
      member_start_ = at;
      member_name_ = name;
    }
    pending_ = &(*open_.back())[name];  // a repeated name: the last one counts
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  std::size_t number_end() const { return text::end_of_number(text_, progress_); }

  std::size_t skip_blanks(std::size_t at) const {
    while (at < text_.size() && is_blank(text_[at])) ++at;
    return at;
  }

  // Places a complete value; `end` is where its text ends.
  bool add(json value, std::size_t end) {
    place(std::move(value));
    if (in_top_object()) end_member(end);
    return true;
  }

  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool open(json container) {
    if (open_.size() >= kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    // Only the innermost open container grows, so pointers to the outer ones stay valid.
    open_.push_back(place(std::move(container)));
    if (in_top_object()) member_end_ = progress_.consumed;
    return true;
  }

  bool in_top_object() const { return open_.size() == 1 && open_.front()->is_object(); }

  bool close() {
    open_.pop_back();
    if (in_top_object()) end_member(progress_.consumed);
    return true;
  }

  void end_member(std::size_t end) {
    member_texts_[member_name_] =
        compact_json_text(text_.substr(member_start_, end - member_start_));
    member_end_ = end;
  }

  std::string_view text_;
  text::ReadProgress progress_;
  json root_;
  std::vector<json*> open_;
  json* pending_ = nullptr;
  std::string member_name_;
  std::size_t member_start_ = 0;
  std::size_t member_end_ = 0;
  MemberTexts member_texts_;
  bool too_deep_ = false;
};

}  // namespace

Content read_content(std::string_view bytes) {
  if (bytes.empty()) return Content{ContentStatus::kNotObject, json::object(), {}};
  ContentBuilder builder(bytes);
  text::CountingIterator first(bytes.data(), builder.progress());
  text::CountingIterator last(bytes.data() + bytes.size(), builder.progress());
  const bool read = json::sax_parse(first, last, &builder, json::input_format_t::json,
                                    /*strict=*/true);
  return std::move(builder).result(read);
}

std::string compact_json_text(std::string_view json_text) {
  std::string compact;
  compact.reserve(json_text.size());
  bool in_string = false;
  bool escaped = false;
  for (const char ch : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (is_blank(ch)) {
      continue;
    } else if (ch == '"') {
      in_string = true;
    }
    compact.push_back(ch);
  }
  return compact;
}

}  // namespace settings_store
