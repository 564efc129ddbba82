// The web view on this system: Debian's Chromium run headless, driven over
// the DevTools protocol on its pipe (fds 3 and 4, messages ended by NUL).
#pragma once
#include <filesystem>

#include "base/json.h"
#include "platform/webview/webview.h"

namespace brinvel {

struct ChromiumOptions {
  std::filesystem::path binary;   // empty: the Debian package's browser binary
  std::filesystem::path profile;  // the agent's own profile folder, made 0700
  float content_scale = 1.0f;     // device pixels per point
  std::function<void()> wake;     // asks the UI for a frame (thread-safe)
};

// Starts the browser (about a second) and opens one page at `start.url`.
Result<std::shared_ptr<WebView>> start_chromium(const ChromiumOptions& options, const WebViewStart& start);

// Chromium with the agent's own profile, <home>/browser.
WebViewFactory default_web_view_factory(std::function<void()> wake);

// One DevTools command on a Chromium view's page, outside the WebView calls:
// for measuring those calls against the bare protocol. `done` runs inside
// `pump` with the reply's result, or never when the browser went away.
Result<void> chromium_page_command(WebView& view, const std::string& method, json params,
                                   std::function<void(json)> done);

// Decodes one screencast frame (JPEG) as the reader thread does; null when
// the bytes are not a picture.
std::shared_ptr<WebFrame> decode_jpeg_frame(const std::string& bytes);

// The Debian binary, or empty when it is not installed.
std::filesystem::path chromium_binary();

}  // namespace brinvel
