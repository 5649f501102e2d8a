// GLib's Unicode tables and iconv behind the text layer.
#include "platform/text/unicode.h"

#include <glib.h>

#include <memory>

namespace text {

std::vector<CodePoint> code_points(std::string_view utf8) {
  std::vector<CodePoint> points;
  const char* const end = utf8.data() + utf8.size();
  const char* at = utf8.data();
  while (at < end) {
    const gunichar ch = g_utf8_get_char_validated(at, end - at);
    // Invalid input is a caller's fault; stop rather than read past the text.
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) break;
    const char* next = g_utf8_next_char(at);
    points.push_back(
        {static_cast<char32_t>(ch), std::string_view(at, static_cast<std::size_t>(next - at))});
    at = next;
  }
  return points;
}

bool is_alphanumeric(char32_t ch) {
  return g_unichar_isalnum(static_cast<gunichar>(ch)) != 0;
}

bool is_alphabetic(char32_t ch) {
  return g_unichar_isalpha(static_cast<gunichar>(ch)) != 0;
}

std::string to_lower(std::string_view utf8) {
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string();
}

bool is_known_charset(const std::string& charset) {
  GIConv converter = g_iconv_open("UTF-8", charset.c_str());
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
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!converted) return std::nullopt;
  return std::string(converted.get(), written);
}

}  // namespace text
