#include "aws/init_s3_client.h"

#include "aws/s3_client.h"
#include "aws/s3_config.h"

namespace vl {

WriteOnce<std::shared_ptr<S3Client>> S3_CLIENT;

void init_s3_client(const Settings& settings) {
  auto config = load_s3_config(process_env, settings.delivery_bucket, settings.region, settings.version);
  if (!config) return;  // a refused retry setting: no client, quietly
  S3_CLIENT.set(std::make_shared<S3Client>(std::make_shared<const S3ClientConfig>(std::move(*config))));
}

Result<std::shared_ptr<S3Client>> take_s3_client() {
  const auto* client = S3_CLIENT.get();
  if (!client || !*client) return fail("Failed to get S3 client");
  return *client;
}

void close_s3_client_connections() {
  if (const auto* client = S3_CLIENT.get(); client && *client) (*client)->close_connections();
}

}  // namespace vl
