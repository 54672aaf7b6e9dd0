// The page's own schemes in the web view: app:// serves the page from the asset table,
// asset:// the preview files; and the page never leaves the application's origin.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace velkaro {

class DesktopApp;

// Both schemes, secure and CORS-enabled, answered from this application's context.
void register_page_schemes(WebKitWebContext* web_context, DesktopApp& app);

// Navigations off app://localhost and windows of the page's own are refused.
void keep_page_on_app_origin(WebKitWebView* view);

}  // namespace velkaro
