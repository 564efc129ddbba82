#include "platform/webview/chromium.h"

namespace brinvel {

WebViewFactory default_web_view_factory() {
  return [](const WebViewStart&) -> Result<std::shared_ptr<WebView>> { return fail("not built yet"); };
}

}  // namespace brinvel
