#include "aws/init_s3_client.h"

#include "aws/s3_client.h"
#include "aws/s3_config.h"
#include "vorlenix/build_settings.h"

namespace vl {

WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

void init_s3_client() {
  // The build's own literals rather than the settings object: this detached task may still run
  // while an early exit destroys static objects.
  auto config = load_s3_config(process_env, VORLENIX_DELIVERY_BUCKET, VORLENIX_REGION, VORLENIX_VERSION);
  if (!config) return;  // a refused retry setting: no client, quietly
  S3_CLIENT.set(std::make_shared<S3Client>(std::make_shared<const S3ClientConfig>(std::move(*config))));
}

}  // namespace vl
