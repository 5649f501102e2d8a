// The one table of media types by file extension: the upload's file part, the local share's
// file reply and the window's page assets all name their bytes from it.
#pragma once

#include <string_view>

namespace text {

/// The media type for a file extension (without the dot, ASCII letters in any case);
/// "application/octet-stream" when the extension is not in the table. The match files'
/// extensions ("dvw", "vsm") are not in it.
std::string_view media_type_of(std::string_view extension);

}  // namespace text
