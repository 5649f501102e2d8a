// ICU's character properties, GLib's case mapping and iconv behind the text layer.
#include "platform/text/unicode.h"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace text {

CodePoint first_code_point(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  // At most four bytes are read, the length of the longest UTF-8 sequence, so the decoder never
  // looks past the first code point. The text must not be empty.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), 4));
  std::int32_t at = 0;
  UChar32 ch = 0;
  U8_NEXT(bytes, at, length, ch);
  // U8_NEXT gives a negative value for an ill-formed start. Only that first byte is consumed:
  // "\xC3(" gives U+FFFD with bytes "\xC3", and the '(' is left for the next call.
  if (ch < 0) return {U'\uFFFD', utf8.substr(0, 1)};
  return {static_cast<char32_t>(ch), utf8.substr(0, static_cast<std::size_t>(at))};
}

bool is_alphanumeric(char32_t ch) {
  return is_alphabetic(ch) || is_numeric(ch);
}

bool is_alphabetic(char32_t ch) {
  return u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t ch) {
  const auto category = u_charType(static_cast<UChar32>(ch));
  // All three number categories count: '7' (decimal digit), 'Ⅻ' (letter number) and '½' (other
  // number).
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view utf8) {
  // Passing the length lets g_utf8_strdown work on a view that is not null-terminated. The GLib
  // result is freed with g_free when lowered goes out of scope.
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string();
}

bool is_known_charset(const std::string& charset) {
  GIConv converter = g_iconv_open("UTF-8", charset.c_str());
  // g_iconv_open returns (GIConv)-1 when it cannot convert from charset to UTF-8. A converter that
  // opened is only a probe and is closed at once.
  if (converter == reinterpret_cast<GIConv>(-1)) return false;
  g_iconv_close(converter);
  return true;
}

std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& charset) {
  gsize written = 0;
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> converted(
      g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(), nullptr,
                &written, &error),
      &g_free);
  // The error is checked first so the GError is freed. `written` is taken as the length, so NUL
  // characters in the converted text survive.
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!converted) return std::nullopt;
  return std::string(converted.get(), written);
}

}  // namespace text
