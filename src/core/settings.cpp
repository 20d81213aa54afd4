#include "core/settings.h"

#include "platform/http_client.h"
#include "vorlenix/build_settings.h"

namespace vl {

const Settings& build_settings() {
  static const Settings settings{
      .product_name = VORLENIX_PRODUCT_NAME,
      .version = VORLENIX_VERSION,
      .bundle_identifier = VORLENIX_BUNDLE_IDENTIFIER,
      .delivery_bucket = VORLENIX_DELIVERY_BUCKET,
      .region = VORLENIX_REGION,
      .target_triple = VORLENIX_TARGET_TRIPLE,
      .catalogue_app_id = VORLENIX_CATALOGUE_APP_ID,
      .asset_object_name = VORLENIX_ASSET_OBJECT_NAME,
      .service_base = VORLENIX_SERVICE_BASE,
      .callback_url = VORLENIX_CALLBACK_URL,
      .icon_base_url = VORLENIX_ICON_BASE_URL,
  };
  return settings;
}

platform::HttpTimeouts service_timeouts(const Settings& settings) {
  return platform::HttpTimeouts{
      .connect = std::chrono::milliseconds(settings.service_connect_timeout_ms),
      .total = std::chrono::milliseconds(settings.service_total_timeout_ms),
  };
}

}  // namespace vl
