#pragma once
// The user's sealing keys, kept in the Secret Service (libsecret) as items of one schema and
// purpose in the default keyring. No prompt is ever raised: a locked item is passed over, and a
// locked keyring gets no new key. The Secret Service calls of one look-up are bounded together by
// a few seconds, and end at once on a stop request.
#include <stop_token>
#include <vector>

#include "platform/sealed_value.h"
#include "utils/error.h"

namespace vl::platform {

// The key to seal with: the oldest stored one, so that every process picks the same key even
// after two of them raced to make the first. Makes and stores a key when there is none.
Result<SealingKey> key_to_seal_with(std::stop_token stop);

// Every usable stored key, the one to seal with first; none stored is an empty list.
Result<std::vector<SealingKey>> keys_to_open_with(std::stop_token stop);

}  // namespace vl::platform
