// The page bridge: the script injected at document start, the page's calls as script
// messages answered by a reply, and its message that the first screen is painted.
#pragma once

#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace velkaro {

class DesktopApp;

// Calls from the page of the window with this label go to app.handle_page_call.
void connect_page_bridge(WebKitUserContentManager* content, DesktopApp& app, const std::string& window_label);

}  // namespace velkaro
