/*
 * Checks brotli_decompress() and serve_page_file(). brotli_decompress() returns the text only for
 * a complete stream with nothing after it. serve_page_file() looks a request path up in the asset
 * table by exact key, decompresses the stored bytes and returns the body with its Content-Type and
 * the given Content-Security-Policy header. It returns nothing for an unknown key, a path without
 * its leading slash, or bytes that do not decompress.
 */
#include "kvx/shell/assets.hpp"

#include <gtest/gtest.h>

namespace kvx::shell {
namespace {

// brotli -q 11 of kPage.
constexpr unsigned char kCompressed[] = {0xa1, 0xb0, 0x01, 0x80, 0x21, 0xad, 0xc0, 0xe3, 0x03, 0x07,
                                         0x1c, 0x72, 0xc0, 0xfe, 0xed, 0x8b, 0x02, 0xca, 0x2c, 0xd8,
                                         0x80, 0x13, 0x89, 0xdf, 0xb6, 0x55, 0x06, 0xfa, 0xb1, 0x38,
                                         0x92, 0x74, 0xe7, 0x0d, 0x58, 0x84, 0x87, 0x3a};
constexpr std::string_view kPage = "<!doctype html>\n<title>page</title>\n<p>hello, page</p>\n";

// Cutting the size gives a truncated prefix of the same stream, which is used to build broken
// input.
std::string_view compressed(size_t size = sizeof kCompressed) {
  return {reinterpret_cast<const char*>(kCompressed), size};
}

TEST(Brotli, DecompressesWholeStreamsOnly) {
  EXPECT_EQ(brotli_decompress(compressed()), kPage);
  // One byte short and one extra byte after the end both fail, so the whole stream must be
  // consumed exactly.
  EXPECT_EQ(brotli_decompress(compressed(sizeof kCompressed - 1)), std::nullopt);
  EXPECT_EQ(brotli_decompress(std::string(compressed()) + "x"), std::nullopt);
  EXPECT_EQ(brotli_decompress("not brotli at all"), std::nullopt);
}

TEST(PageFiles, ServedWithTheirTypeAndThePolicy) {
  const AssetTable assets = {{"/index.html", {compressed(), "text/html; charset=utf-8"}},
                             {"/broken.js", {compressed(10), "text/javascript"}}};
  auto file = serve_page_file(assets, "default-src 'self'", "/index.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, kPage);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Headers come in a fixed order: the entry's type first, then the policy passed in.
  EXPECT_EQ(file->headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                    {"Content-Security-Policy", "default-src 'self'"}}));
  EXPECT_FALSE(serve_page_file(assets, "", "/missing.css"));
  // The lookup key includes the leading slash.
  EXPECT_FALSE(serve_page_file(assets, "", "index.html"));
  EXPECT_FALSE(serve_page_file(assets, "", "/broken.js"));
}

}  // namespace
}  // namespace kvx::shell
