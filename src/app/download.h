#pragma once
// Copies every object under one key prefix of the delivery bucket into a local folder, in
// DOWNLOAD_PARTS parallel parts, reporting every chunk written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "utils/error.h"

namespace vl {

class S3Client;

inline constexpr std::size_t DOWNLOAD_PARTS = 4;

// Called after every chunk written, from the threads of the part that wrote it (each part has one
// that receives and one that writes), in write order for any one file; an error fails the part.
using ProgressCallback = std::function<Result<void>(const DownloadProgress&)>;

// The key with every non-overlapping occurrence of the prefix removed, left to right, one pass.
std::string relative_name(std::string_view key, std::string_view prefix);

// True without a name list; otherwise whether the key's relative name is one of the names.
bool key_in_file_list(std::string_view key, std::string_view prefix,
                      const std::optional<std::vector<std::string>>& names);

// A stop request ends every part at its next network wait; no part reports after the return.
Result<void> download_prefix(const std::string& prefix, const std::filesystem::path& destination,
                             const std::optional<std::vector<std::string>>& names, const ProgressCallback& progress,
                             std::stop_token stop);

// Why a body fails once it runs past the size that the listing states for its object: the object
// changed since the listing, or the peer lies. Either way no more of it is written, so what a
// download takes on disk is bounded by its listing.
std::string longer_than_listed_text(const std::string& key, std::int64_t listed_size);

// One part: its keys one after another, each file's bytes written as they arrive, never through a
// link below the destination's parent. listed_sizes holds the listing's Size of each key at the
// same index, which bounds its body (none stated, or no entry: no bound but the answer's own
// length, if it states one). Stops at its next network wait once stop is requested; what had
// arrived by then is written before it returns.
Result<void> download_part(std::vector<std::string> keys, std::vector<std::optional<std::int64_t>> listed_sizes,
                           std::shared_ptr<S3Client> client, std::string prefix, std::filesystem::path destination,
                           ProgressCallback progress, std::stop_token stop);

}  // namespace vl
