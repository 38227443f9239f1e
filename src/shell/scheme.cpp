// The kavro:// scheme: every request of our views for kavro://localhost/... is answered from the
// embedded files, decompressed per request.
#include <string>

#include "shell/shell_impl.hpp"

namespace kavro::shell {
namespace {

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The request's path with %XX sequences decoded; empty when they decode to a NUL byte.
std::string decoded_path(WebKitURISchemeRequest* request) {
  const gchar* raw = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw != nullptr ? raw : "/", nullptr);
  std::string path = decoded != nullptr ? decoded : "";
  g_free(decoded);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != kOrigin && !uri.starts_with(kOriginPrefix)) {
    refuse(request, "only kavro://localhost is served");
    return;
  }
  ServedFile file = impl->context.serve(decoded_path(request));
  const gsize size = file.bytes.size();
  auto* bytes = new std::string(std::move(file.bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  // The header too, so the page's own fetches see the type; no content security policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_scheme(Shell::Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.web_context, "kavro", on_request, &impl, nullptr);
  // Secure and CORS-enabled, so the page's module scripts load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kavro");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kavro");
}

}  // namespace kavro::shell
