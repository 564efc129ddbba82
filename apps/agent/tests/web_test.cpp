/*
 * Runs the web search and web fetch tools against HTTP servers on the loopback interface and
 * checks both their answers and the side effects. A WebTest case scripts responses for a path on
 * the fake server, calls a tool through the fixture's helpers, then compares the ToolOutput and,
 * where it matters, the requests the server recorded and the files in a temporary session folder.
 * The web settings live outside the fixture, so SetUp points searches at the fake server and
 * TearDown puts the defaults back. Small builders make the PDF and results-page bodies, and a raw
 * socket server covers a response that arrives too slowly but never goes silent. Request counts
 * cover the whole test, so a check for zero has to come before the first call that reaches the
 * server.
 */
#include "tools/web.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "tools/handlers.h"
#include "tools/registry.h"

namespace brinvel {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ToolOutput. With it a failed comparison prints the outcome and the text.
void PrintTo(const ToolOutput& out, std::ostream* os) { *os << (out.is_error ? "error: " : "ok: ") << out.text; }
}  // namespace brinvel

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempDir;

namespace {

// Compared in full, so it has to match the tool's wording exactly. The same text answers a page
// without matches and a limit of 0.
const std::string NO_RESULTS =
    "No results (or the search service refused the request). Try other words, or use browser_open on a search page.";

// A PDF with one page per text, Helvetica, byte offsets in its cross-reference table computed as it is written.
std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;  // object n + 1
  std::string kids;
  // Objects 1 to 3 are the catalog, the page tree and the font. Page i then takes object 4 + 2i
  // and its content stream 5 + 2i, so two pages give the kids "4 0 R 6 0 R ". The order of the
  // push_back calls below has to keep to these numbers.
  int first_page = 4;
  for (size_t i = 0; i < pages.size(); i++) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); i++) {
    // The text goes into a PDF literal string unescaped, so page texts must not hold backslashes
    // or unbalanced parentheses.
    std::string content = fmt::format("BT /F1 18 Tf 20 100 Td ({}) Tj ET", pages[i]);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        first_page + 2 * i + 1));
    // Length counts the content alone; the newline before endstream is not part of it.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    // Taken before the object is appended, so it is the position of the object's first byte, as
    // the cross-reference table needs.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  // The count is one more than the objects because entry 0, the head of the free list, is listed
  // too.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // The format fixes an entry at 20 bytes: 10 digits, a space, 5 digits, a space, the letter, a
  // space and the newline. The space before the newline is therefore needed.
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

FakeResponse page(std::string content_type, std::string body) {
  FakeResponse r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// The location is sent as given, so a test can pass a path, a full URL or another scheme.
FakeResponse redirect(std::string location) {
  FakeResponse r = page("text/plain", "moved");
  r.status = 302;
  r.headers = {{"location", std::move(location)}};
  return r;
}

// A results page as the engine writes it: each result a link in a redirect and a snippet.
std::string results_page(size_t n) {
  std::string html = "<html><body><div id=\"links\">\n";
  for (size_t i = 1; i <= n; i++)
    html += fmt::format(
        "<div class=\"result\"><h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
        "href=\"//engine.test/l/?uddg=https%3A%2F%2Fsite{0}.test%2F&amp;rut=r{0}\">Title {0}</a></h2>\n"
        "<a class=\"result__snippet\" href=\"//engine.test/l/?uddg=x\">Snippet {0}</a></div>\n",
        i);
  return html + "</div></body></html>";
}

// The answer expected for the first n results of results_page. Entries are joined by a newline,
// with none after the last.
std::string results_text(size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 1; i <= n; i++)
    lines.push_back(fmt::format("{0}. Title {0}\n   https://site{0}.test/\n   Snippet {0}", i));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

class WebTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  TempDir folder;
  // Members are initialised in the order they are declared, so folder has to stay above ctx, which
  // reads its path here.
  ToolContext ctx{.folder = folder.path(), .home = {}, .state = std::make_shared<SharedToolState>(), .delegate_hook = {}};

  void SetUp() override { set_web_settings({.search_results_url = server.url() + "/html/"}); }
  void TearDown() override { set_web_settings({}); }

  ToolOutput search(json input) { return tool_web_search(input, ctx); }
  // An empty save_to leaves the key out of the input altogether, which is how a fetch without a
  // copy is asked for.
  ToolOutput fetch(const std::string& path, const std::string& save_to = "") {
    json input = {{"url", server.url() + path}};
    if (!save_to.empty()) input["save_to"] = save_to;
    return tool_web_fetch(input, ctx);
  }
};

// Tags go even when they span a line break, and the ends are trimmed. &amp;amp; comes out as &amp;
// and stops there, while &amp;lt; goes on to become a bare angle bracket. &nbsp; and &#39; pass
// through here, although a fetched page has both decoded.
TEST(CleanResultText, DropsTagsAndDecodesEachEntityOnce) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"Rust &amp; Cargo", "Rust & Cargo"},
      {"<b>Bold</b> first word", "Bold first word"},
      {"&amp;amp; stays an entity", "&amp; stays an entity"},
      {"&amp;lt;", "<"},
      {"  it&#x27;s &quot;quoted&quot; &lt;tag&gt;\n ", "it's \"quoted\" <tag>"},
      {"<span\nclass=\"x\">across</span> lines", "across lines"},
      {"&nbsp;&#39;", "&nbsp;&#39;"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_result_text(c.html), c.text) << c.html;
}

TEST_F(WebTest, SearchTurnsTheResultsPageIntoANumberedList) {
  // The three links differ on purpose: a redirect with a host, a direct address, and a redirect
  // given as a path with lower-case escapes. In the third, the plus becomes a space, %FF is not
  // valid UTF-8 and becomes U+FFFD, and %zz is no escape and stays. Titles lose outer whitespace
  // only, so the line break inside the first one survives into the list.
  server.script("/html/", {page("text/html; charset=utf-8", R"(<html><body>
<div class="result results_links"><h2 class="result__title">
  <a rel="nofollow" class="result__a" href="//engine.test/l/?uddg=https%3A%2F%2Fwww.rust-lang.org%2Flearn%3Fa%3D1%26b%3D2&amp;rut=abc123">Learn
  <b>Rust</b> &amp; Cargo</a></h2>
  <a class="result__snippet" href="//engine.test/l/?uddg=x">A <b>language</b> empowering &amp;amp; everyone</a>
</div>
<div class="result"><h2><a class="result__a" href="https://example.com/plain?x=1&amp;y=2">
  <b>Bold</b> first word</a></h2>
  <a class="result__snippet" href="#">it&#x27;s &quot;quoted&quot; &lt;tag&gt;</a></div>
<div class="result"><h2><a class="result__a" href="/l/?kh=1&amp;uddg=https%3a%2f%2fexample.org%2fa+b%FF%zz&amp;rut=x">Third</a></h2>
  <a class="result__snippet" href="#">
     Spaced out
  </a></div>
</body></html>)")});

  EXPECT_EQ(search({{"query", "  rust lang?  "}}),
            ToolOutput::ok("1. Learn\n  Rust & Cargo\n   https://www.rust-lang.org/learn?a=1&b=2\n   A language "
                           "empowering &amp; everyone\n"
                           "2. Bold first word\n   https://example.com/plain?x=1&y=2\n   it's \"quoted\" <tag>\n"
                           "3. Third\n   https://example.org/a b\uFFFD%zz\n   Spaced out"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/html/");
  // The query is trimmed before it is form-encoded: the outer spaces are gone, the inner one is a
  // plus and the question mark is %3F.
  EXPECT_EQ(requests[0].body, "q=rust+lang%3F");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("user-agent"), std::string(WEB_USER_AGENT));
}

TEST_F(WebTest, SearchLimitCountsOnlyWholeNonNegativeNumbers) {
  // The page holds 25 results, more than the largest answer expected, so it is the limit that sets
  // the length of each list. One scripted response answers all the searches below.
  server.script("/html/", {page("text/html", results_page(25))});
  struct Case {
    json limit;  // null: left out
    // A missing limit gives 8, and so do -3, 2.5 and the string "3", which are ignored rather than
    // rounded or converted. 50 is cut to 20.
    size_t results;
  } cases[] = {
      {nullptr, 8}, {50, 20}, {2, 2}, {-3, 8}, {2.5, 8}, {"3", 8}, {20, 20},
  };
  for (const auto& c : cases) {
    json input = {{"query", "q"}};
    if (!c.limit.is_null()) input["limit"] = c.limit;
    EXPECT_EQ(search(input), ToolOutput::ok(results_text(c.results))) << c.limit;
  }
  // Zero is a valid limit, not a missing one, so it leaves no results and gives the same error as
  // an empty page.
  EXPECT_EQ(search({{"query", "q"}, {"limit", 0}}), ToolOutput::error(NO_RESULTS));
}

TEST_F(WebTest, SearchPairsSnippetsByPositionOnly) {
  // The strings erased below have to match results_page byte for byte. If find came back with
  // npos, erase would throw std::out_of_range. A result without a snippet still gets its third
  // line, holding just the indent.
  std::string html = results_page(3);
  // Only the first result keeps its snippet.
  for (const char* s : {"<a class=\"result__snippet\" href=\"//engine.test/l/?uddg=x\">Snippet 2</a>",
                        "<a class=\"result__snippet\" href=\"//engine.test/l/?uddg=x\">Snippet 3</a>"})
    html.erase(html.find(s), std::string_view(s).size());
  server.script("/html/", {page("text/html", html)});
  EXPECT_EQ(search({{"query", "q"}}),
            ToolOutput::ok("1. Title 1\n   https://site1.test/\n   Snippet 1\n"
                           "2. Title 2\n   https://site2.test/\n   \n"
                           "3. Title 3\n   https://site3.test/\n   "));
}

TEST_F(WebTest, SearchFailures) {
  // A blank query never reaches the engine.
  for (json input : {json{{"query", "   "}}, json{{"query", 5}}, json::object()})
    EXPECT_EQ(search(input), ToolOutput::error("query is required")) << input;
  // Has to stand before the searches below, which do reach the server.
  EXPECT_EQ(server.request_count(), 0u);

  // A refusal page or a changed layout matches nothing.
  server.script("/html/", {page("text/html", "<html><body>Please try again later.</body></html>")});
  EXPECT_EQ(search({{"query", "q"}}), ToolOutput::error(NO_RESULTS));

  FakeResponse refused = page("text/html", "slow down");
  refused.status = 403;
  server.script("/html/", {refused});
  EXPECT_EQ(search({{"query", "q"}}),
            ToolOutput::error(fmt::format("HTTP 403 Forbidden from {}/html/", server.url())));

  // Nothing is scripted for this path, and the fake server answers such a path with 404.
  set_web_settings({.search_results_url = server.url() + "/elsewhere/"});
  EXPECT_EQ(search({{"query", "q"}}),
            ToolOutput::error(fmt::format("HTTP 404 Not Found from {}/elsewhere/", server.url())));
}

TEST_F(WebTest, FetchAnswersWithTheTextOfTextualTypes) {
  // The title is kept, while style, script and noscript go together with their contents, whatever
  // the case of the tags. Blank lines vanish and each line is trimmed. &lt;b&gt; ends as a visible
  // <b>, so tags have to be removed before entities are decoded.
  const std::string html_page =
      "<!DOCTYPE html>\r\n<html><head><title>Past papers</title>\r\n"
      "<style>\nbody { color: red }\n</style><SCRIPT type=\"text/javascript\">var a = '<p>no</p>';</Script>\n"
      "<noscript>Enable scripts</noscript></head>\r\n"
      "<body><p>First</p>\n\n\n<p>   Second   </p>\n"
      "<div>Fish&nbsp;&amp;&nbsp;chips &lt;b&gt; &quot;q&quot; &#39;s&#39; &amp;lt;</div></body></html>";
  // The declared type does not settle everything: text/plain whose first visible character opens a
  // tag is reduced like markup, while JSON holding a tag is left alone. A missing type is read as
  // text. The not-text answer shows the type in lower case and counts the raw bytes, as in 1 + 3 +
  // 2 = 6 for the image.
  struct Case {
    const char* name;
    FakeResponse response;
    std::string text;
  } cases[] = {
      {"html", page("text/html; charset=utf-8", html_page),
       "Past papers\nFirst\nSecond\nFish & chips <b> \"q\" 's' <"},
      {"type in capitals", page("Text/HTML", "<p>a</p>\n<p>b</p>"), "a\nb"},
      {"two paragraphs", page("text/html", "<p>one</p>\n\n<p>  two  </p>"), "one\ntwo"},
      {"plain text unchanged", page("text/plain", "  hello\n\n  world &amp;  \n"), "  hello\n\n  world &amp;  \n"},
      {"plain text that looks like markup", page("text/plain", "  \n<root><a>x</a></root>"), "x"},
      {"json unchanged", page("application/json", R"({"a": "<b>", "n": 1})"), R"({"a": "<b>", "n": 1})"},
      {"xml reduced", page("application/rss+xml", "<rss><item><title>News</title></item></rss>"), "News"},
      {"no type", page("", "just words"), "just words"},
      {"invalid utf-8 replaced", page("text/plain", "caf\xE9 ok"), "caf\uFFFD ok"},
      {"binary", page("application/octet-stream", std::string(1024, '\x01')),
       "(application/octet-stream, 1024 bytes: not text)"},
      {"image", page("image/PNG", "\x89PNG\r\n"), "(image/png, 6 bytes: not text)"},
  };
  for (const auto& c : cases) {
    server.script("/page", {c.response});
    EXPECT_EQ(fetch("/page"), ToolOutput::ok(c.text)) << c.name;
  }
  EXPECT_EQ(server.requests().back().header("user-agent"), std::string(WEB_USER_AGENT));
}

TEST_F(WebTest, FetchCutsLongTextInTheMiddle) {
  // The expected text comes from truncate_middle itself, so this checks that a fetch applies it
  // with FETCH_OUTPUT_LIMIT, not what the cut looks like. The body has to stay longer than that
  // limit for the test to mean anything.
  std::string body;
  for (int i = 0; body.size() < 45'000; i++) body += fmt::format("line {}\n", i);
  server.script("/long", {page("text/plain", body)});
  EXPECT_EQ(fetch("/long"), ToolOutput::ok(truncate_middle(body, FETCH_OUTPUT_LIMIT)));
}

TEST_F(WebTest, FetchReadsPdfText) {
  const std::string pdf = make_pdf({"Hello PDF", "Second page"});
  // The same bytes are read as a PDF under application/octet-stream, a type that otherwise gives
  // the not-text answer, so the content counts as well as the type. Pages are joined by a newline.
  for (const char* type : {"application/pdf", "application/octet-stream", "application/x-pdf; name=a.pdf"}) {
    server.script("/paper", {page(type, pdf)});
    EXPECT_EQ(fetch("/paper"), ToolOutput::ok("Hello PDF\nSecond page")) << type;
  }
}

TEST_F(WebTest, FetchReportsAnUnreadablePdfAndKeepsTheCopy) {
  server.script("/broken.pdf", {page("application/pdf", "not a pdf at all")});
  // The copy is written before the text is extracted, so the error still says where the 16 bytes
  // went. Only the start of the message is compared, because the reason after it comes from the
  // PDF reader.
  auto out = fetch("/broken.pdf", "papers/broken.pdf");
  fs::path saved = folder.path() / "papers/broken.pdf";
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with(
      fmt::format("Saved 16 bytes to {}\n\nCould not read the PDF's text: ", saved.string())))
      << out.text;
  EXPECT_EQ(folder.read("papers/broken.pdf"), "not a pdf at all");
}

TEST(PdfText, ExtractionRunsApartWithinItsBounds) {
  // Each page gives 34 characters, so 3000 pages come to about 105,000 bytes with their
  // separators. That is far above the cap of 1000 in the last case and far below the 1 << 20 of
  // the slow case, where only the time limit can be what fails.
  std::vector<std::string> pages(3000, "A page of text that takes its time");
  const std::string big = make_pdf(pages), small = make_pdf({"Hello PDF"});
  struct Case {
    const char* name;
    // A reference, so the large PDF is not copied into the table; big and small outlive it.
    const std::string& pdf;
    ForkLimits limits;
    Result<std::string> want;
  } cases[] = {
      {"within bounds", small, PDF_LIMITS, std::string("Hello PDF")},
      {"too slow", big, {.timeout_ms = 20, .memory_bytes = 0, .output_cap = 1 << 20}, fail("took longer than 20 ms")},
      {"too much text", big, {.timeout_ms = 60'000, .memory_bytes = 0, .output_cap = 1000}, fail("result larger than 1000 bytes")},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_text(c.pdf, c.limits), c.want) << c.name;
}

TEST_F(WebTest, FetchSavesInsideTheSessionFolder) {
  const std::string bytes(1024, '\x01');
  server.script("/file.bin", {page("application/octet-stream", bytes)});
  struct Case {
    std::string save_to;
    fs::path written;
  } cases[] = {
      {"file.bin", folder.path() / "file.bin"},
      {"downloads/2024/file.bin", folder.path() / "downloads/2024/file.bin"},
      {(folder.path() / "abs.bin").string(), folder.path() / "abs.bin"},
      {"sub/../back.bin", folder.path() / "back.bin"},
  };
  for (const auto& c : cases) {
    // The message shows the path as resolve_tool_path gives it, while the bytes are read back from
    // the plain location. For sub/../back.bin that is back.bin directly in the folder. Missing
    // parent folders such as downloads/2024 are created by the fetch.
    fs::path shown = resolve_tool_path(ctx, c.save_to);
    EXPECT_EQ(fetch("/file.bin", c.save_to),
              ToolOutput::ok(fmt::format("Saved 1024 bytes to {}\n\n(application/octet-stream, 1024 bytes: not text)",
                                         shown.string())))
        << c.save_to;
    EXPECT_EQ(read_file_bytes(c.written), bytes) << c.save_to;
  }
}

TEST_F(WebTest, FetchRefusesToSaveOutsideTheSessionFolder) {
  TempDir outside;
  // Both links sit inside the folder and point out of it: one to an existing directory, the other
  // to a file that does not exist yet. A check on the text of the path alone would accept them.
  fs::create_directory_symlink(outside.path(), folder.path() / "link");
  fs::create_symlink(outside.path() / "target.txt", folder.path() / "dangling.txt");
  server.script("/doc.txt", {page("text/plain", "content")});

  // The last two, "." and "sub/..", name the session folder itself, which is refused like a path
  // outside it.
  for (std::string save_to : {std::string("../escape.txt"), (outside.path() / "abs.txt").string(),
                              std::string("link/through.txt"), std::string("."), std::string("sub/..")}) {
    auto out = fetch("/doc.txt", save_to);
    EXPECT_TRUE(out.is_error) << save_to;
    EXPECT_EQ(out.text, fmt::format("save_to must name a file inside the session folder ({}), and {} does not. "
                                    "Resend with a relative path such as \"downloads/file.pdf\", or leave save_to out.",
                                    folder.path().string(), resolve_tool_path(ctx, save_to).string()));
  }
  // The destination is judged before anything is requested. The count has to be read here, since
  // the fetch below does reach the server.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A dangling link inside the folder is replaced by the file, never written through.
  EXPECT_FALSE(fetch("/doc.txt", "dangling.txt").is_error);
  EXPECT_FALSE(fs::is_symlink(folder.path() / "dangling.txt"));
  EXPECT_EQ(folder.read("dangling.txt"), "content");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(WebTest, FetchFollowsWebRedirectsOnly) {
  // Covers both forms of location: the first hop is a bare path, the second a full URL.
  server.script("/old", {redirect("/hop")});
  server.script("/hop", {redirect(server.url() + "/new")});
  server.script("/new", {page("text/plain", "arrived")});
  EXPECT_EQ(fetch("/old"), ToolOutput::ok("arrived"));
  // Redirects to itself, so only the cap on the number of hops ends the fetch.
  server.script("/loop", {redirect("/loop")});
  EXPECT_EQ(fetch("/loop"), ToolOutput::error("Maximum (10) redirects followed"));

  struct Case {
    const char* target;
    const char* scheme;
  } cases[] = {{"file:///etc/hostname", "file"}, {"ftp://127.0.0.1:1/x", "ftp"}, {"gopher://127.0.0.1:1/x", "gopher"}};
  for (const auto& c : cases) {
    server.script("/away", {redirect(c.target)});
    auto out = fetch("/away", "away.txt");
    EXPECT_TRUE(out.is_error) << c.target;
    // The error has to name the scheme. A failed connection to port 1 would also be an error, but
    // would not show that the redirect was refused for its protocol.
    EXPECT_NE(out.text.find(fmt::format("Protocol \"{}\" not supported", c.scheme)), std::string::npos) << out.text;
    EXPECT_FALSE(fs::exists(folder.path() / "away.txt")) << c.target;
  }
}

TEST_F(WebTest, FetchRefusesAddressesThatAreNotHttp) {
  // The prefix is compared exactly: capitals are refused and a leading space is not trimmed,
  // unlike in a search query. A number, a null and a missing url get the same error as a wrong
  // scheme.
  for (json url : {json("HTTP://127.0.0.1/x"), json(" http://127.0.0.1/x"), json("ftp://127.0.0.1/x"),
                   json("file:///etc/hostname"), json("127.0.0.1/x"), json(7), json(nullptr)})
    EXPECT_EQ(tool_web_fetch({{"url", url}}, ctx), ToolOutput::error("url must start with http:// or https://")) << url;
  EXPECT_EQ(tool_web_fetch(json::object(), ctx), ToolOutput::error("url must start with http:// or https://"));
  EXPECT_EQ(server.request_count(), 0u);

  server.script("/x", {page("text/plain", "lower case is fine")});
  EXPECT_EQ(tool_web_fetch({{"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/x"}}, ctx),
            ToolOutput::ok("lower case is fine"));
}

TEST_F(WebTest, FetchReportsErrorStatusesAndWritesNoCopy) {
  FakeResponse missing = page("text/html", "<p>gone</p>");
  missing.status = 404;
  server.script("/gone", {missing});
  // The error carries the status and the address, not the body, and the requested copy is not
  // written.
  EXPECT_EQ(fetch("/gone", "gone.html"),
            ToolOutput::error(fmt::format("HTTP 404 Not Found from {}/gone", server.url())));
  EXPECT_FALSE(fs::exists(folder.path() / "gone.html"));
}

TEST_F(WebTest, FetchGivesUpOnAStalledServer) {
  // The call replaces the settings as a whole, so the search address is given again; left out, it
  // would fall back to its default.
  set_web_settings({.search_results_url = server.url() + "/html/", .stall_timeout_ms = 300});
  // One server response goes quiet before its head, the other after its first chunk. The limit
  // applies to both, and the part already received is neither returned nor saved.
  FakeResponse silent = page("text/plain", "never");
  silent.stall_before_head = true;
  FakeResponse halfway = page("text/plain", "");
  halfway.chunks = {"first part, ", "never sent"};
  halfway.stall_at = 1;
  for (const FakeResponse& r : {silent, halfway}) {
    server.script("/slow", {r});
    EXPECT_EQ(fetch("/slow", "slow.txt"), ToolOutput::error("no data received for 300 ms"));
    EXPECT_FALSE(fs::exists(folder.path() / "slow.txt"));
  }
  server.script("/html/", {silent});
  EXPECT_EQ(search({{"query", "q"}}), ToolOutput::error("no data received for 300 ms"));
  server.release();
}

namespace {

// A site that answers every request with a body it sends a byte at a time,
// one every 50 ms, for 20 s, and so never stalls.
class DrippingSite {
 public:
  // The thread starts last, once the socket and port are set. ADD_FAILURE does not leave the
  // constructor, so without a socket the thread still runs; accept then fails on -1 and serve
  // returns at once.
  DrippingSite() {
    fd_ = brinvel::testing::listen_on_loopback(port_);
    if (fd_ < 0) ADD_FAILURE() << "no listening socket";
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag ends a response in progress, shutdown wakes a thread blocked in
  // accept, and the descriptor is closed only after the join, so serve cannot use a number that
  // has since been given to another file.
  ~DrippingSite() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  // Serves one connection at a time. A client that has left is noticed when a send fails, and only
  // then is the next one accepted.
  void serve() {
    while (!done_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read whole first, so the answer ends cleanly.
      std::string request;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line. Closing a
      // socket with unread input can reset the connection instead of ending it normally.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // MSG_DONTWAIT makes the loop take what has already arrived and stop, rather than block on a
      // client that is waiting for its answer.
      if (request.starts_with("POST")) {
        // A search's form body follows its head.
        while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
      // end the whole test process.
      auto send = [c](std::string_view s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); };
      bool open = send("HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ntransfer-encoding: chunked\r\n\r\n");
      // 400 rounds of 50 ms make the 20 s. The flag is checked each round, so destruction waits
      // for about one pause at most.
      for (int i = 0; open && !done_ && i < 400; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = send("1\r\nx\r\n");
      }
      // The zero-length chunk marks the end of a chunked body.
      if (open) send("0\r\n\r\n");
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// A site that keeps sending a byte now and then cannot hold the turn: each
// request has a limit on the whole, and Stop ends it at once.
TEST_F(WebTest, ASlowSiteEndsAtTheLimitOrAtStop) {
  DrippingSite site;
  // One clock for the whole test. Two limits of 400 ms and two stops after 300 ms add up to about
  // 1.4 s, well under the 15 s checked at the end, which is itself less than one full body takes.
  const auto started = std::chrono::steady_clock::now();
  set_web_settings({.search_results_url = site.url() + "/html/", .search_timeout_ms = 400, .fetch_timeout_ms = 400});
  ToolOutput searched = search({{"query", "q"}});
  EXPECT_TRUE(searched.is_error) << searched.text;
  ToolOutput fetched = tool_web_fetch({{"url", site.url() + "/page"}, {"save_to", "page.html"}}, ctx);
  EXPECT_TRUE(fetched.is_error) << fetched.text;
  EXPECT_FALSE(fs::exists(folder.path() / "page.html"));

  // Goes back to the default time limits, so that the stop flag is what ends the next two calls.
  set_web_settings({.search_results_url = site.url() + "/html/"});
  // ctx keeps a plain pointer to this flag. It is declared before press, so the thread is joined
  // before the flag is destroyed.
  std::atomic<bool> stop{false};
  ctx.cancel = &stop;
  std::jthread press([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  EXPECT_EQ(tool_web_fetch({{"url", site.url() + "/page"}}, ctx), ToolOutput::error("cancelled"));
  // The fetch reports "cancelled" only after the first thread has stored true, its last action, so
  // that thread cannot undo this reset.
  stop = false;
  press = std::jthread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  EXPECT_EQ(search({{"query", "q"}}), ToolOutput::error("cancelled"));
  // Well before the site would have sent its whole body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(WebTest, FetchStopsAtTheBodyLimitAndWritesNoCopy) {
  // One byte over the limit. The expected message also pins the limit itself: 50 * 1024 * 1024 =
  // 52428800.
  server.script("/huge", {page("application/octet-stream", std::string(FETCH_BODY_LIMIT + 1, 'x'))});
  EXPECT_EQ(fetch("/huge", "huge.bin"), ToolOutput::error("response body is larger than 52428800 bytes"));
  EXPECT_FALSE(fs::exists(folder.path() / "huge.bin"));
}

}  // namespace
