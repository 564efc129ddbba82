/*
 * Searches the web and fetches single addresses for an agent, turning the replies into plain text.
 * Both tools build an HTTP client from the shared settings and the turn's cancel signal, and hand
 * failures back as error outputs. Search posts the query, cuts titles, addresses and snippets out
 * of the result page with regular expressions and pairs them by position. Fetch checks the save
 * path before the request, writes the raw body if asked, then chooses PDF extraction, decoding or
 * a one-line note from the content type and first bytes. PDF parsing goes through run_forked, so
 * that it can be stopped.
 */
#include "tools/web.h"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "tools/handlers.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

Shared<WebSettings>& settings_slot() {
  static Shared<WebSettings> s;
  return s;
}

// Keeps RE2 from logging pattern errors itself. The patterns below are function statics, compiled
// on first use and then shared.
RE2::Options regex_options() {
  RE2::Options opt;
  opt.set_log_errors(false);
  return opt;
}

// The engine's markup: a result link (href, title) and a snippet.
const RE2& result_link_regex() {
  // [^>]* keeps class and href inside one tag, with class first. (?s) lets a title run over line
  // breaks, and the lazy group ends at the nearest closing anchor.
  static const RE2 re(R"re((?s)class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re", regex_options());
  return re;
}
const RE2& result_snippet_regex() {
  static const RE2 re(R"re((?s)class="result__snippet"[^>]*>(.*?)</a>)re", regex_options());
  return re;
}
const RE2& tag_regex() {
  static const RE2 re("<[^>]+>", regex_options());
  return re;
}
const RE2& hidden_element_regex() {
  static const RE2 re("(?is)<(script|style|noscript)[^>]*>.*?</(script|style|noscript)>", regex_options());
  return re;
}
const RE2& any_tag_regex() {
  static const RE2 re("(?s)<[^>]+>", regex_options());
  return re;
}

// Builds the result in one pass, and inserted text is not searched again: "&amp;amp;" becomes
// "&amp;". The search text must not be empty, or the scan would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  // A match always moves start past zero, so zero means nothing was found and the string stays as
  // it is.
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}


// The engine wraps each result in its own redirect; the real address is its
// "uddg" parameter.
std::string result_url(std::string_view href) {
  std::string url(href);
  replace_all(url, "&amp;", "&");
  size_t at = url.find("uddg=");
  if (at == std::string::npos) return url;
  std::string_view rest = std::string_view(url).substr(at + 5);
  // The value is cut at the next '&' before decoding, so an encoded %26 inside the address does
  // not end it. Without a further '&', find gives npos and substr takes the whole rest.
  return form_decode(rest.substr(0, rest.find('&')));
}

// The turn's Stop ends a request at once.
HttpOptions web_options(uint64_t body_limit, int64_t timeout_ms, const ToolContext& ctx) {
  WebSettings s = web_settings();
  return HttpOptions{.connect_timeout_ms = s.connect_timeout_ms,
                     .timeout_ms = timeout_ms,
                     .stall_timeout_ms = s.stall_timeout_ms,
                     .follow_redirects = true,
                     .max_redirects = 10,
                     .fail_on_error_status = true,
                     .max_body_bytes = body_limit,
                     .user_agent = std::string(WEB_USER_AGENT),
                     .cancel = ctx.cancel};
}

// Lower case, or empty when the header is missing or holds anything but
// visible ASCII.
std::string content_type_of(const HttpResponse& response) {
  auto value = response.header("content-type");
  if (!value) return {};
  std::string out;
  for (char c : *value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Where save_to may write: the resolved path with its existing links
// followed, when that lies below the session folder.
Result<fs::path> save_target(const ToolContext& ctx, const fs::path& resolved) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(ctx.folder, ec), ec);
  if (ec) return fail(ec.message());
  fs::path target = fs::weakly_canonical(fs::absolute(resolved, ec), ec);
  if (ec) return fail(ec.message());
  fs::path rel = target.lexically_relative(root);
  // With root /s, /s/a/b.txt gives "a/b.txt" and passes, /t/x gives "../t/x" and is refused, and
  // /s itself gives ".". The empty test must come first, since begin() of an empty path cannot be
  // dereferenced. Comparing whole components still lets a file named "..a" through.
  if (rel.empty() || rel == "." || *rel.begin() == ".." || !target.has_filename())
    return fail(fmt::format(
        "save_to must name a file inside the session folder ({}), and {} does not. Resend with a relative path "
        "such as \"downloads/file.pdf\", or leave save_to out.",
        ctx.folder.string(), resolved.string()));
  return target;
}

// The leading '<' catches markup sent under another type, so XML loses its tags too, while JSON
// starting with '{' comes back with only its UTF-8 sanitized.
std::string decoded_text(std::string_view body, std::string_view content_type) {
  std::string text = sanitize_utf8(body);
  if (content_type.find("html") != std::string_view::npos || trim_start(text).starts_with('<'))
    return html_visible_lines(text);
  return text;
}

}  // namespace

WebSettings web_settings() { return settings_slot().get(); }

void set_web_settings(WebSettings settings) { settings_slot().set(std::move(settings)); }

// Tags go before entities are decoded, so escaped brackets survive as text: "<b>C</b> &lt;T&gt;"
// becomes "C <T>".
std::string clean_result_text(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, tag_regex(), "");
  replace_all(s, "&amp;", "&");
  replace_all(s, "&#x27;", "'");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  return std::string(trim(s));
}

// Each tag becomes a line break and blank lines are dropped, so "<p>a <b>b</b></p>" yields "a" and
// "b" on two lines.
std::string html_visible_lines(std::string_view html) {
  std::string s(html);
  // This has to run before the tags are stripped, or script and style bodies would be left behind
  // as visible text.
  RE2::GlobalReplace(&s, hidden_element_regex(), " ");
  RE2::GlobalReplace(&s, any_tag_regex(), "\n");
  replace_all(s, "&nbsp;", " ");
  replace_all(s, "&amp;", "&");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

namespace {

Result<std::string> pdf_text_here(std::string_view bytes) {
  // Poppler reports damaged files on stderr by default; the caller gets our own error instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  try {
    // Poppler reads from the caller's buffer without copying it, so bytes must stay valid as long
    // as doc lives.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return fail("not a PDF document, or a damaged one");
    if (doc->is_locked()) return fail("the document is protected by a password");
    std::string out;
    for (int i = 0; i < doc->pages(); i++) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      // An empty rectangle asks for the whole page. The byte array is kept in a named variable
      // because the trimmed view below points into it.
      poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      std::string_view text = trim_end(std::string_view(utf8.data(), utf8.size()));
      // The break depends on the page number, not on the text so far, so a blank first page still
      // leaves its line: "" and "b" give "\nb".
      if (i > 0) out += '\n';
      out += text;
    }
    return sanitize_utf8(out);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::string> pdf_text(std::string_view bytes, const ForkLimits& limits) {
  // Poppler has no bounds of its own; a child can be stopped at any point.
  return run_forked([bytes] { return pdf_text_here(bytes); }, limits);
}

ToolOutput tool_web_search(const json& input, const ToolContext& ctx) {
  auto q = input.find("query");
  // A missing, non-string or blank query ends up empty here and is refused before any request.
  std::string query(q != input.end() && q->is_string() ? trim(q->get_ref<const std::string&>()) : std::string_view{});
  if (query.empty()) return ToolOutput::error("query is required");

  size_t count = SEARCH_DEFAULT_RESULTS;
  auto l = input.find("limit");
  // The JSON library keeps signed and unsigned integers apart, so both are handled. Negative,
  // fractional or non-numeric limits keep the default, and the cap is applied in 64 bits before
  // narrowing.
  if (l != input.end() && l->is_number_unsigned()) count = std::min<uint64_t>(l->get<uint64_t>(), SEARCH_MAX_RESULTS);
  else if (l != input.end() && l->is_number_integer() && l->get<int64_t>() >= 0)
    count = std::min<uint64_t>(static_cast<uint64_t>(l->get<int64_t>()), SEARCH_MAX_RESULTS);

  HttpClient client(web_options(SEARCH_PAGE_LIMIT, web_settings().search_timeout_ms, ctx));
  auto response = client.post_form(web_settings().search_results_url, {{"q", query}});
  if (!response) return ToolOutput::error(response.error());
  std::string page = sanitize_utf8(response->body);

  std::vector<std::string> snippets;
  {
    re2::StringPiece rest(page);
    re2::StringPiece snippet;
    // Each match moves rest past itself, so this pass collects the snippets of the whole page in
    // order. The pieces are views into page, which must not change meanwhile.
    while (RE2::FindAndConsume(&rest, result_snippet_regex(), &snippet))
      snippets.push_back(clean_result_text(std::string_view(snippet.data(), snippet.size())));
  }

  std::vector<std::string> lines;
  re2::StringPiece rest(page);
  re2::StringPiece href, title;
  // A fresh view starts again at the top of the page. The count is tested first, so matching stops
  // once enough results are held.
  while (lines.size() < count && RE2::FindAndConsume(&rest, result_link_regex(), &href, &title)) {
    size_t n = lines.size();
    lines.push_back(fmt::format("{}. {}\n   {}\n   {}", n + 1, clean_result_text({title.data(), title.size()}),
                                result_url({href.data(), href.size()}), n < snippets.size() ? snippets[n] : ""));
  }
  if (lines.empty())
    return ToolOutput::error(
        "No results (or the search service refused the request). Try other words, or use browser_open on a search "
        "page.");
  return ToolOutput::ok(fmt::format("{}", fmt::join(lines, "\n")));
}

ToolOutput tool_web_fetch(const json& input, const ToolContext& ctx) {
  auto u = input.find("url");
  const std::string url = u != input.end() && u->is_string() ? u->get<std::string>() : std::string();
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return ToolOutput::error("url must start with http:// or https://");

  // Refused before anything is downloaded: the copy may only land in the session folder.
  auto s = input.find("save_to");
  const std::string save_to = s != input.end() && s->is_string() ? s->get<std::string>() : std::string();
  fs::path resolved, target;
  if (!save_to.empty()) {
    // resolved is kept for the message to the user, while target, with its links followed, is what
    // gets written.
    resolved = resolve_tool_path(ctx, save_to);
    auto checked = save_target(ctx, resolved);
    if (!checked) return ToolOutput::error(checked.error());
    target = *checked;
  }

  HttpClient client(web_options(FETCH_BODY_LIMIT, web_settings().fetch_timeout_ms, ctx));
  auto response = client.get(url);
  if (!response) return ToolOutput::error(response.error());
  const std::string content_type = content_type_of(*response);
  const std::string& body = response->body;

  // Carried into later results, so that even a PDF whose text cannot be read still reports the
  // saved copy.
  std::string prefix;
  if (!save_to.empty()) {
    if (auto made = create_dirs(target.parent_path()); !made) return ToolOutput::error(made.error());
    // The target has its links resolved already; a dangling link in its place is replaced, not followed.
    if (auto written = write_file_atomic(target, body, {.follow_symlink = false}); !written)
      return ToolOutput::error(written.error());
    prefix = fmt::format("Saved {} bytes to {}\n\n", body.size(), resolved.string());
  }

  // A substring test also accepts compound types and parameters, such as "application/xhtml+xml"
  // or "text/html; charset=utf-8".
  auto has = [&](std::string_view part) { return content_type.find(part) != std::string::npos; };
  std::string text;
  // The leading bytes catch a PDF served under a generic type such as application/octet-stream.
  // This branch precedes the text one, so such a body is never decoded as text.
  if (has("pdf") || (body.size() >= 4 && body.starts_with("%PDF"))) {
    auto extracted = pdf_text(body);
    if (!extracted) return ToolOutput::error(fmt::format("{}Could not read the PDF's text: {}", prefix, extracted.error()));
    text = std::move(*extracted);
  } else if (content_type.starts_with("text/") || has("html") || has("json") || has("xml") || content_type.empty()) {
    text = decoded_text(body, content_type);
  } else {
    text = fmt::format("({}, {} bytes: not text)", content_type, body.size());
  }
  // The limit covers prefix and text together; a saved file is not shortened by it.
  return ToolOutput::ok(truncate_middle(prefix + text, FETCH_OUTPUT_LIMIT));
}

}  // namespace brinvel
