// The sealed value on its own, without a Secret Service: a key opens only what it sealed, and a
// stored key text is taken only when it holds exactly a key's bytes.
#include "platform/sealed_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::platform {
namespace {

TEST(SealedValueTest, OnlyTheSealingKeyOpensTheValue) {
  const SealingKey key = new_sealing_key().value();
  const SealingKey other = new_sealing_key().value();
  const auto sealed = read_sealed_text(seal_text(key, "sess-3f9a").value());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open_sealed(key, *sealed), "sess-3f9a");
  EXPECT_EQ(open_sealed(other, *sealed), std::nullopt);
}

TEST(SealedValueTest, KeyTextsOtherThanExactlyAKeyAreRefused) {
  const SealingKey key = new_sealing_key().value();
  const auto text = sealing_key_to_text(key);
  const auto back = sealing_key_from_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes, key.bytes);

  const std::vector<std::pair<std::string, std::string>> refused{
      {"empty", ""},
      {"31 bytes", std::string(42, 'A') + "=="},
      {"33 bytes", std::string(44, 'A')},
      {"unpadded", text.substr(0, text.size() - 1)},
      {"outside the alphabet", "-" + text.substr(1)},
  };
  for (const auto& [name, refused_text] : refused) EXPECT_EQ(sealing_key_from_text(refused_text), std::nullopt) << name;
}

}  // namespace
}  // namespace vl::platform
