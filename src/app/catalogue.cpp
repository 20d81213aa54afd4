#include "app/catalogue.h"

#include "app/local_store.h"
#include "app/record_reader.h"
#include "aws/init_s3_client.h"
#include "aws/s3_client.h"
#include "utils/text.h"

namespace vl {

namespace {

constexpr std::string_view CATALOGUE_PREFIX = "applications/";

// The largest metadata object read. A real one lists a few versions of a few hundred files, some
// hundred KiB; 8 MiB leaves room for fifty thousand file entries, and a bucket that serves an
// endless "meta.json" costs no more than that.
constexpr std::size_t MAX_META_BYTES = 8 * 1024 * 1024;

}  // namespace

Result<ApplicationMeta> fetch_application_meta(const Settings& settings, const std::string& app_id,
                                               std::stop_token stop) {
  auto client = take_s3_client();
  if (!client) return std::unexpected(client.error());

  const std::string key = std::string(CATALOGUE_PREFIX) + app_id + "/" + settings.target_triple + "/meta.json";
  auto body = (*client)->get_object_bytes(key, MAX_META_BYTES, std::move(stop));
  if (!body) {
    // Once the answer has come, a failure is the body stream's and keeps its own text.
    if (body.error().in_body) return std::unexpected(body.error().error);
    return fail("Failed to get application meta: " + body.error().error.message);
  }
  return parse_application_meta(*body);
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

  // The catalogue application is fetched once, at its first prefix: a listing that names it again
  // (which a real bucket never does) costs no further request and adds no second record.
  std::vector<ApplicationMeta> applications;
  for (const auto& prefix : listing->common_prefixes) {
    auto id = application_id_from_key(settings, prefix);
    if (!id || *id != settings.catalogue_app_id) continue;
    auto meta = fetch_application_meta(settings, *id, stop);
    if (!meta) return std::unexpected(meta.error());
    applications.push_back(std::move(*meta));
    break;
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
