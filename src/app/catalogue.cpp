#include "app/catalogue.h"

#include "app/local_store.h"
#include "app/record_reader.h"
#include "aws/s3_client.h"
#include "utils/text.h"

namespace vl {

namespace {

constexpr std::string_view CATALOGUE_PREFIX = "applications/";

}  // namespace

Result<ApplicationMeta> fetch_application_meta(const Settings& settings, const std::string& app_id,
                                               std::stop_token stop) {
  auto client = take_s3_client();
  if (!client) return std::unexpected(client.error());

  const std::string key = std::string(CATALOGUE_PREFIX) + app_id + "/" + settings.target_triple + "/meta.json";
  bool answered = false;
  std::string body;
  ObjectBodySink collect{
      .on_start = [&](std::int64_t) -> Result<void> {
        answered = true;
        return {};
      },
      .on_chunk = [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
      },
  };
  if (auto got = (*client)->get_object(key, collect, std::move(stop)); !got) {
    // Once the answer has come, a failure is the body stream's and keeps its own text.
    if (answered) return std::unexpected(got.error());
    return fail("Failed to get application meta: " + got.error().message);
  }
  return parse_application_meta(body);
}

std::optional<std::string> application_id_from_key(const Settings& settings,
                                                   const std::optional<std::string>& common_prefix) {
  if (!common_prefix) return std::nullopt;
  std::string id = remove_every(remove_every(*common_prefix, CATALOGUE_PREFIX), "/");
  if (id == settings.target_triple) return std::nullopt;
  return id;
}

Result<std::vector<ApplicationMeta>> list_applications(const Settings& settings, std::stop_token stop) {
  auto client = take_s3_client();
  if (!client) return std::unexpected(client.error());

  auto listing = (*client)->list_objects_v2(std::string(CATALOGUE_PREFIX), "/", stop);
  if (!listing) return std::unexpected(listing.error());

  std::vector<ApplicationMeta> applications;
  for (const auto& prefix : listing->common_prefixes) {
    auto id = application_id_from_key(settings, prefix);
    if (!id || *id != settings.catalogue_app_id) continue;
    auto meta = fetch_application_meta(settings, *id, stop);
    if (!meta) return std::unexpected(meta.error());
    applications.push_back(std::move(*meta));
  }
  return applications;
}

Result<bool> check_update(const Settings& settings, const std::string& app_id, std::stop_token stop) {
  auto remote = fetch_application_meta(settings, app_id, std::move(stop));
  if (!remote) return std::unexpected(remote.error());
  auto local = read_local_meta(app_id);
  if (!local) return std::unexpected(local.error());
  return local->version != remote->latest_version;
}

}  // namespace vl
