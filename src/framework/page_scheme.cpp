/*
 * Answers the web view's requests for two custom schemes and holds navigation to the application's
 * own address. WebKit calls serve_app or serve_asset per request; each checks the address, looks
 * up the bytes and ends the request once, through finish_bytes or finish_not_found. A refused
 * address and a missing file get the same "not found" answer. The handlers are registered per web
 * context, the navigation check per view.
 */
#include "framework/page_scheme.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/application.h"
#include "framework_core/app_config.h"
#include "framework_core/preview_scope.h"
#include "fsx/fsx.h"
#include "links/link_url.h"

namespace velkaro {
namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A null policy leaves out the Content-Security-Policy header.
void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                  const std::string* policy) {
  auto size = static_cast<gint64>(bytes.size());
  // GBytes points into this heap string without copying it, and the free function deletes the
  // string with the last reference. The size is read before the move, since a moved-from string
  // has no dependable length.
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// app://localhost/<key>: the page from the asset table; HTML with the security policy.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<DesktopApp*>(data);
  auto url = parse_link_url(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host != "localhost" || url->port || !url->userinfo.empty()) return finish_not_found(request);
  std::string key = percent_decode(url->path);
  if (key.empty() || key == "/") key = std::string(app->context().window.entry);
  const AssetTable* assets = app->context().assets;
  auto bytes = assets == nullptr ? std::nullopt : assets->get(key);
  if (!bytes) return finish_not_found(request);
  std::string_view type = content_type_for(key);
  if (type == "text/html") {
    // The script hashes belong to one page, so they are looked up with the final key, after "/"
    // has been replaced by the entry.
    std::string policy = content_security_policy(assets->script_hashes(key, app->context().global_script_hashes));
    return finish_bytes(request, std::move(*bytes), type, &policy);
  }
  finish_bytes(request, std::move(*bytes), type, nullptr);
}

// asset://localhost/<absolute path>: preview files inside the previews scope only.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto url = parse_link_url(webkit_uri_scheme_request_get_uri(request));
  auto scope = preview_scope_root();
  if (!url || url->host != "localhost" || !scope) return finish_not_found(request);
  auto file = resolve_preview_file(*scope, url->path);
  if (!file) return finish_not_found(request);
  auto bytes = fsx::read_file_bytes(*file, fsx::kDocumentReadLimit);
  if (!bytes) return finish_not_found(request);
  finish_bytes(request, std::move(*bytes), content_type_for(file->native()), nullptr);
}

// Repeats serve_app's test of host, port and user info and adds the scheme, so an address with
// another port or scheme is no place to navigate to.
bool is_app_uri(std::string_view uri) {
  auto url = parse_link_url(uri);
  return url && url->scheme == kAppScheme && url->host == "localhost" && !url->port && url->userinfo.empty();
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, which is also the
// way for decision types not handled below.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

void register_page_schemes(WebKitWebContext* web_context, DesktopApp& app) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (std::string_view scheme : {kAppScheme, kAssetScheme}) {
    // The C functions need a terminating NUL, which a string_view does not promise.
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // The handler keeps a bare pointer to app and no destroy function is given, so app must outlive
  // the requests served through this context.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_app, &app, nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), serve_asset, &app, nullptr);
}

void keep_page_on_app_origin(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
}

}  // namespace velkaro
