/*
 * Fetches a voice model's files one after another into the model's directory and reports progress
 * through the shared status. download_voice_model_task skips files already there and passes each
 * missing one to download_file, which follows redirects itself, streams the body into a ".part"
 * file while hashing it, and renames it into place once the length and digest checks pass. The
 * first error ends the task with an Error status, and reaching the end of the list sets Idle.
 * Files finished earlier stay, so a later run fetches only what is missing.
 */
#include "desk/dictation/download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/http.h"
#include "base/text.h"
#include "base/web_link.h"
#include "config.h"
#include "desk/dictation/models.h"

namespace brinvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t BUFFER_BYTES = 65'536;
constexpr uint64_t MAX_BODY_BYTES = 1'000'000'000;
constexpr int MAX_REDIRECTS = 10;
constexpr std::string_view INCOMPLETE = "The voice model download was incomplete. Try again.";

std::string request_failed(std::string_view why) { return fmt::format("Couldn't download the voice model: {}", why); }

// "content-length" as a decimal number with an optional '+'; 0 when unknown.
uint64_t expected_length(const std::optional<std::string>& header) {
  if (!header) return 0;
  std::string_view v = trim(*header);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be digits that fit in 64 bits: "+120" gives 120, while "120x", an empty
  // value or an overflow gives 0. The '+' is stripped above because std::from_chars doesn't accept
  // one.
  return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : 0;
}

// Resolves `location` against `base`; none when either is not a URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

// Opens `url`, following redirects one at a time so that each target is
// checked before anything is sent to it.
Result<HttpStream> open_following(HttpClient& client, std::string url, const HttpOptions& options) {
  // Hop 0 is the first request, so ten redirects are followed and an eleventh is an error. Each
  // new target passes the check at the top of the loop before it is opened.
  for (int hop = 0;; ++hop) {
    // Model files travel over https; plain http only from this machine (a test hub).
    if (!is_https_or_loopback_http(url))
      return std::unexpected(request_failed(fmt::format("refused to fetch {}", url)));
    auto stream = client.open({.url = url}, options);
    if (!stream) return std::unexpected(request_failed(stream.error()));
    const long status = stream->status();
    if (status < 300 || status >= 400) return stream;
    const auto location = stream->header("location");
    if (!location) return stream;
    if (hop == MAX_REDIRECTS) return std::unexpected(request_failed("too many redirects"));
    auto next = resolve_url(url, *location);
    if (!next) return std::unexpected(request_failed(fmt::format("bad redirect to {}", *location)));
    url = std::move(*next);
  }
}

std::string hex(const unsigned char* bytes, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Downloads one file into `dest`; the error text on failure, with no part
// file left.
std::optional<std::string> download_file(HttpClient& client, const std::string& url, const fs::path& dest,
                                         const std::string& digest, size_t file_index,
                                         Shared<DictationStatus>& status, const VoiceDownloadOptions& options) {
  // Redirects are turned off in the client because open_following has to see and check each one.
  const HttpOptions http{.connect_timeout_ms = 30'000,
                         .stall_timeout_ms = options.stall_timeout_ms,
                         .follow_redirects = false,
                         .fail_on_error_status = true,
                         .max_body_bytes = MAX_BODY_BYTES};
  auto stream = open_following(client, url, http);
  if (!stream) return stream.error();
  // 0 stands for an unknown length; it turns off the length check and the progress within the
  // file.
  const uint64_t length = expected_length(stream->header("content-length"));

  // The task takes any non-empty `dest` for a finished file, so partial data must never carry that
  // name. The part file sits in the same directory, which lets a plain rename put it in place.
  fs::path part = dest;
  part += ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return system_text(errno);
  // Closes the file if it is still open and removes the part file. `f` must be null once it has
  // been closed, or it would be closed twice. Callers build the error text before the call, so the
  // cleanup can't change errno first.
  const auto fail = [&](std::string text) -> std::optional<std::string> {
    if (f) std::fclose(f);
    std::error_code ec;
    fs::remove(part, ec);
    return text;
  };
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  // Frees the digest context on every return path below.
  struct Free {
    EVP_MD_CTX* c;
    ~Free() { EVP_MD_CTX_free(c); }
  } free_sha{sha};

  std::vector<char> buf(BUFFER_BYTES);
  uint64_t received = 0;
  for (;;) {
    auto n = stream->read(buf);
    if (!n) return fail(fmt::format("Download interrupted: {}", n.error()));
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, f) != *n) return fail(system_text(errno));
    if (!digest.empty()) EVP_DigestUpdate(sha, buf.data(), *n);
    received += *n;
    // Files count equally whatever their size: half of the file at index 2 gives (2 + 0.5) / 5 =
    // 0.5. Without a known length the value stays at index / 5 until the next file.
    const double within = length ? static_cast<double>(received) / static_cast<double>(length) : 0.0;
    status.set(dictation_status::Downloading{static_cast<float>((file_index + within) / 5.0)});
  }
  // Closing flushes buffered data, so a full disk may show up only here. The handle is gone even
  // when fclose fails, hence the null before `fail`.
  if (std::fclose(f) != 0) {
    f = nullptr;
    return fail(system_text(errno));
  }
  f = nullptr;
  // An empty body is refused even when no length was announced.
  if (received == 0 || (length && received != length)) return fail(std::string(INCOMPLETE));
  if (!digest.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    EVP_DigestFinal_ex(sha, md, &md_len);
    // hex() writes lower case, so the expected digest is lowered to match.
    if (hex(md, md_len) != to_lower(digest)) return fail(std::string(INCOMPLETE));
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) return fail(ec.message());
  return std::nullopt;
}

}  // namespace

std::string model_hub_base_url() {
  std::string base = service_origins().model_hub;
  // The environment variable replaces the configured hub only when it is non-empty, valid UTF-8.
  // Trailing slashes are dropped because the caller adds its own when it builds a URL.
  if (const char* env = std::getenv("BRINVEL_MODEL_HUB"); env && *env && is_valid_utf8(env)) base = env;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

void download_voice_model_task(std::shared_ptr<Shared<DictationStatus>> status, uint64_t index,
                               VoiceDownloadOptions options) {
  const auto finish = [&](std::string text) { status->set(dictation_status::Error{std::move(text)}); };
  const fs::path dir = voice_model_dir(index);
  std::error_code ec;
  // A directory that already exists is not an error here.
  fs::create_directories(dir, ec);
  if (ec) return finish(ec.message());
  const std::string repo = fmt::format("{}/{}", service_origins().model_hub_owner, voice_model(index).name);
  const std::string base = model_hub_base_url();
  HttpClient client;
  for (size_t i = 0; i < VOICE_MODEL_FILES.size(); ++i) {
    const fs::path dest = dir / VOICE_MODEL_FILES[i];
    // Only presence and size are checked, not the digest. file_size returns a huge value on
    // failure, which would pass the > 0 test, so `ec` is checked as well and such a file is
    // fetched again.
    if (fs::is_regular_file(dest, ec) && fs::file_size(dest, ec) > 0 && !ec) continue;
    const std::string url = fmt::format("{}/{}/resolve/main/{}", base, repo, VOICE_MODEL_FILES[i]);
    // Model 0 uses the first row of digests and every other index the second. An empty entry means
    // the file is not hashed.
    const std::string& digest = service_origins().voice_model_sha256[index == 0 ? 0 : 1][i];
    if (auto error = download_file(client, url, dest, digest, i, *status, options)) return finish(std::move(*error));
  }
  status->set(dictation_status::Idle{});
}

}  // namespace brinvel
