#pragma once
#include <memory>

#include "utils/write_once.h"

namespace vl {

class S3Client;

// S3_CLIENT: the one object-store client of the process, written once by init_s3_client.
extern WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

// Builds the anonymous client from the standard AWS settings and stores it in S3_CLIENT. An
// invalid retry setting ends it quietly with the cell left empty. Makes no network request.
void init_s3_client();

}  // namespace vl
