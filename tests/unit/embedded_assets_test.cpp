#include "platform/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vl::platform::EmbeddedAsset;

struct StoredFile {
  std::string path;
  std::string text;
  std::vector<unsigned char> compressed;
};

std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class EmbeddedAssetsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", "<!doctype html><title>page</title>"},
             {"/about.html", "about"},
             {"/docs/index.html", "docs"},
             {"/assets/app.js", "console.log('app')"},
             {"/a b.txt", "blank"},
         }) {
      files_.push_back({path, text, brotli(text)});
    }
    for (const auto& file : files_) table_.push_back({file.path, file.compressed, file.text.size()});
  }

  std::string served(std::string_view requested) {
    const auto* asset = vl::platform::lookup_asset(table_, requested);
    return asset == nullptr ? "<none>" : std::string(asset->path);
  }

  std::vector<StoredFile> files_;
  std::vector<EmbeddedAsset> table_;
};

TEST_F(EmbeddedAssetsTest, RequestedPathsFindTheirFileOrFallBackToThePage) {
  struct Case {
    std::string_view requested;
    std::string_view served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},          // one trailing slash is dropped
      {"/assets/missing.js", "/index.html"},          // a file the build lacks serves the page
      {"/deep/link/into/the/app", "/index.html"},
      {"/about", "/about.html"},                      // path + ".html"
      {"/docs", "/docs/index.html"},                  // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/%2Findex.html", "/index.html"},              // escapes decode; keys keep a single "/"
      {"/assets%2Fapp.js", "/assets/app.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/assets/app.js%2F", "/index.html"},           // the slash is dropped before decoding, not after
      {"/assets/app.j%zz", "/index.html"},            // a broken escape stays as it is
      {"//", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(served(c.requested), c.served) << "requested: \"" << c.requested << "\"";
}

TEST_F(EmbeddedAssetsTest, TableWithoutThePageAnswersNothingForAnUnknownPath) {
  std::vector<EmbeddedAsset> no_page(table_.begin() + 1, table_.end());
  EXPECT_EQ(vl::platform::lookup_asset(no_page, "/missing"), nullptr);
  EXPECT_NE(vl::platform::lookup_asset(no_page, "/about"), nullptr);
}

TEST_F(EmbeddedAssetsTest, DecodingGivesTheOriginalBytes) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto decoded = vl::platform::decode_asset(table_[i]);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, files_[i].text);
  }
}

TEST_F(EmbeddedAssetsTest, CorruptOrMislabelledDataIsAnError) {
  auto corrupt = files_[3].compressed;
  corrupt.resize(corrupt.size() / 2);
  EXPECT_FALSE(vl::platform::decode_asset({"/assets/app.js", corrupt, files_[3].text.size()}));
  EXPECT_FALSE(vl::platform::decode_asset({"/assets/app.js", files_[3].compressed, files_[3].text.size() + 1}));
}

TEST(EmbeddedAssetContentType, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-8d78a971.js", "text/javascript"},
      {"/assets/index-5601b6f7.css", "text/css"},
      {"/assets/LOGO.SVG", "image/svg+xml"},
      {"/assets.js/noextension", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::platform::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
