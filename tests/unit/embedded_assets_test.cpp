/*
 * Tests assets::find_asset, assets::decompress and assets::media_type_for against a small table
 * built in the test with the Brotli encoder. Each EmbeddedAsset pairs a path, a compressed stream
 * and its recorded uncompressed size. Lookup matches the path exactly. Decompression succeeds only
 * when the stream is whole and yields exactly the recorded size.
 */
#include "platform/assets/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Compresses with default quality and window into a buffer sized by BrotliEncoderMaxCompressedSize
// plus slack. BrotliEncoderCompress updates size to the bytes actually written, which the resize
// keeps.
std::vector<unsigned char> brotli(const std::string& bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, LooksUpByExactPathAndDecompresses) {
  const std::string page = "<!doctype html><p>\"quoted\" \\ </script>\0tail";
  std::string binary(300000, '\0');
  // Fills 300,000 bytes by stepping a prime stride modulo 251. This gives a long payload that
  // doesn't repeat in short runs, unlike the small page.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
  const auto packed_page = brotli(page);
  const auto packed_binary = brotli(binary);
  const assets::EmbeddedAsset table[] = {{"/index.html", packed_page, page.size()},
                                         {"/assets/blob.bin", packed_binary, binary.size()}};

  ASSERT_NE(assets::find_asset(table, "/index.html"), nullptr);
  EXPECT_EQ(assets::decompress(*assets::find_asset(table, "/index.html")), page);
  EXPECT_EQ(assets::decompress(*assets::find_asset(table, "/assets/blob.bin")), binary);
  // Paths match byte for byte: no leading slash, a trailing slash, other case, the root, empty
  // text or a folder prefix all miss.
  for (const char* other : {"index.html", "/index.html/", "/INDEX.HTML", "/", "", "/assets/"}) {
    EXPECT_EQ(assets::find_asset(table, other), nullptr) << other;
  }
}

TEST(EmbeddedAssets, DamagedOrMisSizedStreamsAreRefused) {
  const std::string text(1000, 'x');
  auto packed = brotli(text);
  // A recorded size one below the real output fails as well as one above, so the length must match
  // exactly, not just fit.
  EXPECT_FALSE(assets::decompress({"/a", packed, text.size() - 1})) << "longer than recorded";
  EXPECT_FALSE(assets::decompress({"/a", packed, text.size() + 1})) << "shorter than recorded";
  // Halving the compressed bytes cuts the stream before its end, so decoding can't finish.
  packed.resize(packed.size() / 2);
  EXPECT_FALSE(assets::decompress({"/a", packed, text.size()})) << "truncated";
}

// The media type follows the last extension only, ignoring case. A dot in a folder name doesn't
// count, and unknown or absent extensions get application/octet-stream.
TEST(EmbeddedAssets, MediaTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/assets/fontawesome.all.min.css", "text/css"},
      {"/assets/fontawesome.all.min.js", "text/javascript"},
      {"/assets/kpl_logo.png", "image/png"},
      {"/assets/LOGO.PNG", "image/png"},
      {"/README", "application/octet-stream"},
      {"/a.b/c", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::media_type_for(c.path), c.type) << c.path;
}

}  // namespace
