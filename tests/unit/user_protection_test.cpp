#include "platform/user_protection.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include <openssl/evp.h>

#include "support/keyring.h"

namespace vl::platform {
namespace {

using test::PrivateKeyring;

constexpr const char* KEY_SCHEMA = "com.vorlenix.launcher-alpha.UserProtectionKey";

std::string decode_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return bytes;
}

std::string encode_base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

// One private keyring for the whole suite; this process talks to it through its session bus.
class UserProtectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = std::make_unique<PrivateKeyring>();
    if (keyring_->running()) keyring_->use_in_this_process();
  }
  static void TearDownTestSuite() { keyring_.reset(); }
  void SetUp() override { ASSERT_TRUE(keyring_->running()) << "private keyring: " << keyring_->failure(); }

  static std::unique_ptr<PrivateKeyring> keyring_;
};

std::unique_ptr<PrivateKeyring> UserProtectionTest::keyring_;

TEST_F(UserProtectionTest, ProtectedFormIsVersionedBase64ThatOpensAgain) {
  for (const std::string plain : {std::string("sess-3f9a\"1c"), std::string(), std::string("\xff\x00\xc3\xa9 x", 6)}) {
    auto protected_text = protect_for_user(plain, {});
    ASSERT_TRUE(protected_text) << protected_text.error().message;
    EXPECT_TRUE(std::regex_match(*protected_text, std::regex("[A-Za-z0-9+/]*={0,2}")));
    EXPECT_EQ(protected_text->size() % 4, 0u);
    const std::string blob = decode_base64(*protected_text);
    EXPECT_EQ(blob.size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(blob[0], '\x01');
    if (!plain.empty()) EXPECT_EQ(blob.find(plain), std::string::npos) << "the text appears in the clear";
    EXPECT_EQ(open_for_user(*protected_text, {}), plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(protect_for_user("same", {}).value(), protect_for_user("same", {}).value());
  // One key, made on first use and kept.
  EXPECT_EQ(keyring_->count_items(KEY_SCHEMA), 1);
}

TEST_F(UserProtectionTest, TextsThatAreNotOurProtectedFormDoNotOpen) {
  const std::string good = protect_for_user("session-value", {}).value();
  std::string tampered_blob = decode_base64(good);
  tampered_blob[20] ^= 0x01;
  std::string other_version = decode_base64(good);
  other_version[0] = '\x02';
  const std::string foreign_key_blob = std::string("\x01", 1) + std::string(12 + 13 + 16, 'k');

  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain session id", "session-value"},
      {"not base64", "!!!!" + good},
      {"unpadded", good.substr(0, good.size() - 1)},
      {"tampered", encode_base64(tampered_blob)},
      {"another version", encode_base64(other_version)},
      {"too short", encode_base64(decode_base64(good).substr(0, 28))},
      {"sealed under another key", encode_base64(foreign_key_blob)},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(open_for_user(text, {}), std::nullopt) << name;
  EXPECT_EQ(open_for_user(good, {}), "session-value");
}

}  // namespace
}  // namespace vl::platform
