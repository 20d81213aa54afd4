// The application origin: the embedded front end served from memory under the app scheme.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include "platform/embedded_assets.h"
#include "platform/shell_gtk.h"

namespace vl::platform::gtk {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  const GErrorPtr error(g_error_new_literal(domain, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(APP_ORIGIN)) return false;
  const auto rest = uri.substr(APP_ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path == "index.html") path = {};
  return std::string(APP_ORIGIN) + "/" + std::string(path);
}

void serve_app_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = lookup_asset(EMBEDDED_ASSETS, path != nullptr ? path : "/");
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  auto bytes = decode_asset(*asset);
  if (!bytes) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().message);
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  g_bytes_unref(data);

  const std::string type(content_type_for(asset->path));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The same type as a header too, so that the page's own requests see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_set_content_length(headers, size);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace vl::platform::gtk
