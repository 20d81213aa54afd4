#include "aws/init_s3_client.h"

namespace vl {

class S3Client {};
WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

void init_s3_client() {}

}  // namespace vl
