// The usual web types; anything else is application/octet-stream.
#include "platform/text/media_type.h"

#include <array>

#include "platform/text/ascii.h"

namespace text {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// The size must equal the number of entries. Fewer initializers would leave default entries with
// an empty extension, and one of those would match an empty query.
constexpr std::array<MediaType, 40> kMediaTypes{{
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
}};

}  // namespace

// A linear scan in table order; the first entry that matches without ASCII case wins, so "PNG" and
// "png" both give image/png. An extension passed with its dot (".png") or an empty one matches no
// entry.
std::string_view media_type_of(std::string_view extension) {
  for (const auto& entry : kMediaTypes) {
    if (iequals_ascii(entry.extension, extension)) return entry.type;
  }
  // A string literal, so the returned view stays valid after the call, just as the table's entries
  // do.
  return "application/octet-stream";
}

}  // namespace text
