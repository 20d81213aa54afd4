#include "platform/sealed_value.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vl::platform {

namespace {

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// ---- base64 ------------------------------------------------------------------------------------

std::string base64_encode(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Strict: standard alphabet, length a multiple of four, padding only at the end.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_alphabet)) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

}  // namespace

SealingKey::~SealingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<SealingKey> new_sealing_key() {
  SealingKey key;
  if (RAND_bytes(key.bytes.data(), SealingKey::SIZE) != 1) return fail("the random source failed");
  return key;
}

std::string sealing_key_to_text(const SealingKey& key) { return base64_encode(key.bytes.data(), key.bytes.size()); }

std::optional<SealingKey> sealing_key_from_text(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  std::optional<SealingKey> key;
  if (bytes->size() == SealingKey::SIZE) std::copy(bytes->begin(), bytes->end(), key.emplace().bytes.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Result<std::string> seal_text(const SealingKey& key, std::string_view plain) {
  std::vector<unsigned char> blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE);
  blob[0] = BLOB_VERSION;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* cipher = nonce + NONCE_SIZE;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, NONCE_SIZE) != 1) return fail("the random source failed");

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||  // the version byte is bound in
      EVP_EncryptUpdate(ctx.get(), cipher, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    return fail("encryption failed");
  }
  return base64_encode(blob.data(), blob.size());
}

std::optional<SealedBlob> read_sealed_text(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() < 1 + NONCE_SIZE + TAG_SIZE || (*bytes)[0] != BLOB_VERSION) return std::nullopt;
  return SealedBlob{std::move(*bytes)};
}

std::optional<std::string> open_sealed(const SealingKey& key, const SealedBlob& sealed) {
  const auto& blob = sealed.bytes;
  const std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* cipher = nonce + NONCE_SIZE;
  std::array<unsigned char, TAG_SIZE> tag{};
  std::copy_n(cipher + cipher_size, TAG_SIZE, tag.begin());

  std::string plain(cipher_size, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, cipher,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace vl::platform
