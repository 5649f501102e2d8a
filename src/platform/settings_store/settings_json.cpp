// The settings file's reader: a scanner of the JSON grammar (RFC 8259) finds the top-level
// members and their texts without converting any value, checking the depth as each array or
// object opens; only then is each member's value handed to nlohmann, which may refuse values
// it can't hold (1e400, "\ud800") without making the file unreadable.
#include "platform/settings_store/settings_json.h"

#include <cstdint>
#include <vector>

#include "platform/text/utf8.h"

namespace settings_store {

namespace {

using nlohmann::json;

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

struct TopMember {
  std::string name;  // decoded; a lone surrogate in UTF-8's byte pattern
  std::size_t start = 0;
  std::size_t value_start = 0;
  std::size_t end = 0;
};

// Walks the grammar over valid UTF-8 text without recursion.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  /// The whole text as one value: kObject (its members in `members`), kNotObject, kNotJson or
  /// kTooDeep.
  ContentStatus scan(std::vector<TopMember>& members) {
    // A byte order mark before the text may be ignored (RFC 8259, 8.1), as earlier readers did.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    skip_blanks();
    if (peek() == '{') {
      if (!scan_top_object(members)) return failure();
    } else if (!scan_value(0)) {
      return failure();
    } else {
      members.clear();
      return at_end() ? ContentStatus::kNotObject : ContentStatus::kNotJson;
    }
    return at_end() ? ContentStatus::kObject : ContentStatus::kNotJson;
  }

 private:
  ContentStatus failure() const {
    return too_deep_ ? ContentStatus::kTooDeep : ContentStatus::kNotJson;
  }

  // Blanks, then the end of the text; a NUL byte ends it too, as it did for earlier readers.
  bool at_end() {
    skip_blanks();
    return at_ == text_.size() || text_[at_] == '\0';
  }

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char ch) {
    if (peek() != ch || at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }

  bool scan_top_object(std::vector<TopMember>& members) {
    ++at_;  // '{'
    skip_blanks();
    if (take('}')) return true;
    while (true) {
      skip_blanks();
      TopMember member;
      member.start = at_;
      if (!scan_string(&member.name)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      member.value_start = at_;
      if (!scan_value(1)) return false;
      member.end = at_;
      members.push_back(std::move(member));
      skip_blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // One value inside `depth` open arrays and objects.
  bool scan_value(std::size_t depth) {
    std::vector<char> open;  // the closing bracket of each array or object entered
    while (true) {
      skip_blanks();
      // A value is expected here.
      const char ch = peek();
      if (ch == '{' || ch == '[') {
        if (depth + open.size() >= kMaxNesting) {
          too_deep_ = true;
          return false;
        }
        ++at_;
        open.push_back(ch == '{' ? '}' : ']');
        skip_blanks();
        if (take(open.back())) {
          open.pop_back();
        } else {
          if (ch == '{' && !scan_member_name()) return false;
          continue;
        }
      } else if (!scan_scalar()) {
        return false;
      }
      // After a complete value: close what ends here, or go on after a comma.
      while (true) {
        if (open.empty()) return true;
        skip_blanks();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(',')) return false;
        if (open.back() == '}' && !scan_member_name()) return false;
        break;
      }
    }
  }

  // `"name" :` inside a nested object.
  bool scan_member_name() {
    skip_blanks();
    if (!scan_string(nullptr)) return false;
    skip_blanks();
    return take(':');
  }

  bool scan_scalar() {
    const char ch = peek();
    if (ch == '"') return scan_string(nullptr);
    if (ch == '-' || is_digit(ch)) return scan_number();
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        return true;
      }
    }
    return false;
  }

  bool scan_digits() {
    const std::size_t first = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > first;
  }

  bool scan_number() {
    take('-');
    if (!take('0') && !(peek() >= '1' && peek() <= '9' && scan_digits())) return false;
    if (take('.') && !scan_digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!scan_digits()) return false;
    }
    return true;
  }

  // A string; with `decoded`, its value too.
  bool scan_string(std::string* decoded) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char ch = text_[at_++];
      if (ch == '"') return true;
      if (static_cast<unsigned char>(ch) < 0x20) return false;
      if (ch != '\\') {
        if (decoded) decoded->push_back(ch);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      char plain = 0;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          plain = escape;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!scan_hex4(code)) return false;
          if (decoded) append_escaped(*decoded, code);
          continue;
        }
        default:
          return false;
      }
      if (decoded) decoded->push_back(plain);
    }
    return false;
  }

  bool scan_hex4(std::uint32_t& code) {
    if (text_.size() - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at_++]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // A high surrogate directly followed by an escaped low one is one code point; any other
  // surrogate stands alone.
  void append_escaped(std::string& out, std::uint32_t code) {
    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
      const std::size_t back = at_;
      at_ += 2;
      std::uint32_t low = 0;
      if (scan_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        text::append_code_point(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      at_ = back;
    }
    text::append_code_point(out, code);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Content read_content(std::string_view bytes) {
  if (bytes.empty()) return Content{ContentStatus::kNotObject, json::object(), {}};
  // JSON text is UTF-8; bytes outside strings must be ASCII anyway.
  if (!text::is_valid_utf8(bytes)) return Content{};
  std::vector<TopMember> members;
  Content content;
  content.status = Scanner(bytes).scan(members);
  if (content.status != ContentStatus::kObject) return content;
  for (auto& member : members) {
    const auto value_text = bytes.substr(member.value_start, member.end - member.value_start);
    // A value the library can't hold is only carried, in its text; null stands in for it,
    // which no reader of a member takes for its data.
    json value = json::parse(value_text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = nullptr;
    content.member_texts[member.name] =
        compact_json_text(bytes.substr(member.start, member.end - member.start));
    content.members[std::move(member.name)] = std::move(value);  // the last of a name counts
  }
  return content;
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
