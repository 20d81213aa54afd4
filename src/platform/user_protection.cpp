#include "platform/user_protection.h"

#include "platform/sealed_value.h"
#include "platform/secret_key_store.h"

namespace vl::platform {

Result<std::string> protect_for_user(std::string_view plain, std::stop_token stop) {
  auto key = key_to_seal_with(std::move(stop));
  if (!key) return std::unexpected(key.error());
  return seal_text(*key, plain);
}

std::optional<std::string> open_for_user(std::string_view protected_text, std::stop_token stop) {
  // A text that cannot be a sealed value never reaches the Secret Service.
  auto blob = read_sealed_text(protected_text);
  if (!blob) return std::nullopt;
  auto keys = keys_to_open_with(std::move(stop));
  if (!keys) return std::nullopt;
  for (const auto& key : *keys)
    if (auto plain = open_sealed(key, *blob)) return plain;
  return std::nullopt;
}

}  // namespace vl::platform
