#include "aws/init_s3_client.h"

#include "aws/s3_client.h"
#include "aws/s3_config.h"
#include "lib/settings.h"

namespace vl {

WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

void init_s3_client() {
  const Settings& settings = build_settings();
  auto config = load_s3_config(process_env, settings.delivery_bucket, settings.region, settings.version);
  if (!config) return;  // a refused retry setting: no client, quietly
  S3_CLIENT.set(std::make_shared<S3Client>(std::make_shared<const S3ClientConfig>(std::move(*config))));
}

}  // namespace vl
