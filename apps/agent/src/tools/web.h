// The web tools: web_search turns a search engine's plain HTML results page
// into a numbered list, web_fetch downloads one http(s) address (optionally
// keeping the raw bytes in the session folder) and answers with its text:
// PDF text, HTML reduced to its visible lines, or the text of textual types.
// The handlers themselves are declared in tools/handlers.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brinvel {

// Where web_search posts and how long both tools wait. The defaults are the
// real engine and the usual limits; tests point them at 127.0.0.1.
struct WebSettings {
  // SEARCH_RESULTS_URL: an engine whose HTML results page carries the
  // result__a and result__snippet classes and wraps links in a "uddg" redirect.
  std::string search_results_url = "https://html.duckduckgo.com/html/";
  int64_t connect_timeout_ms = 30'000;
  // Longest wait for the next byte of a response (head or body).
  int64_t stall_timeout_ms = 60'000;
  // Limits on a whole search and a whole fetch, so that a site that sends a
  // byte now and then cannot hold the turn for good.
  int64_t search_timeout_ms = 60'000;
  int64_t fetch_timeout_ms = 300'000;
};
WebSettings web_settings();
void set_web_settings(WebSettings settings);

inline constexpr std::string_view WEB_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) brinvel-agent/0.1";
inline constexpr size_t SEARCH_DEFAULT_RESULTS = 8;
inline constexpr size_t SEARCH_MAX_RESULTS = 20;
inline constexpr uint64_t SEARCH_PAGE_LIMIT = 10'485'760;
inline constexpr uint64_t FETCH_BODY_LIMIT = 52'428'800;
inline constexpr size_t FETCH_OUTPUT_LIMIT = 30'000;

// A result title or snippet as plain text: tags dropped, the five entities
// of the engine's markup decoded once each, trimmed.
std::string clean_result_text(std::string_view html);

// HTML reduced to its visible lines: script, style and noscript elements
// dropped, every tag a line break, common entities decoded, lines trimmed and
// empty ones left out.
std::string html_visible_lines(std::string_view html);

// Bounds of one PDF's text extraction: a crafted document must not hold the
// turn or the machine's memory.
inline constexpr ForkLimits PDF_LIMITS{.timeout_ms = 30'000, .memory_bytes = uint64_t{1} << 30, .output_cap = size_t{64} << 20};

// The text of a PDF document, page after page, extracted in a child process
// within `limits`; the error says why it could not be read.
Result<std::string> pdf_text(std::string_view bytes, const ForkLimits& limits = PDF_LIMITS);

}  // namespace brinvel
