#pragma once
// A small value sealed with AES-256-GCM under a 256-bit key, in its text form: base64 (standard
// alphabet, padded) of a versioned blob: version byte 1, 12-byte nonce, cipher text, 16-byte tag.
// The version byte is bound in as associated data. Where the key lives is not this file's job.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vl::platform {

// Key bytes, wiped when they go.
struct SealingKey {
  static constexpr std::size_t SIZE = 32;
  std::array<unsigned char, SIZE> bytes{};
  ~SealingKey();
};

// A fresh key from the random source.
Result<SealingKey> new_sealing_key();
// The key as text for a store that keeps text (base64), and back; nothing for a text that is
// not base64 of exactly a key's bytes.
std::string sealing_key_to_text(const SealingKey& key);
std::optional<SealingKey> sealing_key_from_text(std::string_view text);

// The text form of `plain` sealed under `key`, with a fresh nonce each time.
Result<std::string> seal_text(const SealingKey& key, std::string_view plain);

// A text that has the shape of a sealed value (strict base64, our version, long enough), taken
// apart, before any key is looked for.
struct SealedBlob {
  std::vector<unsigned char> bytes;
};
std::optional<SealedBlob> read_sealed_text(std::string_view text);

// The plain text, or nothing when `key` does not open the blob (another key, or tampered with).
std::optional<std::string> open_sealed(const SealingKey& key, const SealedBlob& blob);

}  // namespace vl::platform
