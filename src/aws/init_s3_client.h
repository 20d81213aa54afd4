#pragma once
#include <memory>

#include "core/settings.h"
#include "utils/error.h"
#include "utils/write_once.h"

namespace vl {

class S3Client;

// S3_CLIENT: the one object-store client of the process, written once by init_s3_client.
extern WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

// The client from S3_CLIENT, or "Failed to get S3 client" while the cell is empty.
Result<std::shared_ptr<S3Client>> take_s3_client();

// Builds the anonymous client for the settings' bucket and region from the standard AWS settings
// and stores it in S3_CLIENT. An invalid retry setting ends it quietly with the cell left empty.
// Makes no network request.
void init_s3_client(const Settings& settings);

// For the end of the process, once every task has ended: the stored client lets go of its pooled
// connections while curl and OpenSSL are still set up (the cell itself goes only after them).
void close_s3_client_connections();

}  // namespace vl
