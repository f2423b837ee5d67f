/*
 * Fetches release files and attestation bundles over HTTPS, following redirects by hand so that
 * the scheme and the headers are decided anew for each request. Every request goes through
 * code_host_download, which caps, hashes and optionally forwards the body while it arrives, and
 * returns failures as values with the HTTP status. GithubRelease builds the URLs on top of it and
 * turns those outcomes into results; for attestations it asks for the release's bundle file first
 * and the API second, and weighs both statuses.
 */
#include "edges/rozovu/code_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>

#include "app/rozovu/release_trust.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"
#include "domain/url.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/http/http_client.hpp"

namespace quorvel::rozovu {
namespace {

constexpr std::string_view kUserAgent = "crates/quorvel-edges/1.1.1";
// One budget for a whole download: all redirects and body reads draw on the same deadline.
constexpr auto kWholeRequest = std::chrono::seconds(300);
constexpr int kMaxRedirects = 5;
// The most one read of a body of declared length lands. A read takes all
// that has arrived, up to its room: offered the whole body's room, a read
// from a fast host would fill it, and nothing would be hashed or handed on
// (to disk) before the last byte. A piece of this size is hashed and handed
// on while it is still in the caches and the next is on its way.
constexpr std::size_t kLandingPiece = std::size_t{1} << 20;

using Outcome = std::variant<Download, DownloadError>;

// Never below 1 ms. A deadline 250 ms past gives -250, which the unsigned cast would turn into an
// enormous timeout; the floor makes it 1, so the next wait ends almost at once.
Duration remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1)));
}

// A variable set to nothing counts as unset, so the built-in address stays in force.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The 8 is the length of the scheme prefix, so a value with nothing after it is refused. The final
// slash matters beyond joining paths: code_host_download sends the token to URLs that start with
// the API base, and without the slash a longer host name beginning with the same letters would
// match too.
Result<std::string> https_base(const char* name, std::string value) {
  if (!value.starts_with("https://") || value.size() <= 8)
    return Error(ErrorKind::Precondition, "$" + std::string(name) + " must be an https URL, not " + redact_url(value));
  if (!value.ends_with("/")) value += '/';
  return value;
}

// The Location of a redirect, made absolute against the URL it came from.
std::optional<std::string> redirect_target(const std::string& origin, const std::string& location) {
  // A plain http target is returned as it is, and the next round of the download loop refuses it
  // with a text that names the URL. A target starting with two slashes names another host, so it
  // must not be glued to this origin; it is refused, as is a path without a leading slash.
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  if (location.starts_with("/") && !location.starts_with("//")) return origin + location;
  return std::nullopt;
}

}  // namespace

Result<CodeHost> code_host_from_env() {
  CodeHost host{std::string(kCodeHostWeb) + "/", std::string(kCodeHostApi)};
  if (auto web = env_text("QUORVEL_CODE_HOST_URL")) {
    QV_TRY(base, https_base("QUORVEL_CODE_HOST_URL", *web));
    host.web = std::move(base);
  }
  if (auto api = env_text("QUORVEL_CODE_HOST_API_URL")) {
    QV_TRY(base, https_base("QUORVEL_CODE_HOST_API_URL", *api));
    host.api = std::move(base);
  }
  return host;
}

ClientFactory release_client_factory() {
  return [] {
    http::ClientSettings settings;
    settings.connect_timeout = Duration::from_secs(30);
    // Each download builds its own client, so an idle connection kept open would have no later
    // request to serve.
    settings.max_idle_per_host = 0;
    return edges::make_http_client(settings);
  };
}

// The arguments are taken by value because the coroutine outlives the call expression; `copy_to`
// is only borrowed and must live until the task ends. It receives bytes before the outcome is
// known, so after a DownloadError it may hold the beginning of a body, which the caller has to
// discard.
rt::Task<Outcome> code_host_download(ClientFactory make_client, CodeHost host, std::string url,
                                     std::optional<std::string> token, std::size_t cap, ByteSink* copy_to) {
  std::shared_ptr<http::Client> client;
  try {
    client = make_client();
  } catch (const std::exception& e) {
    co_return DownloadError{"could not build an HTTP client: " + std::string(e.what()), 0};
  }
  auto deadline = std::chrono::steady_clock::now() + kWholeRequest;
  // `hop` counts the redirects already followed: the sixth request (hop 5) may still deliver the
  // body, but a redirect in answer to it is an error.
  for (int hop = 0;; ++hop) {
    const std::string get = "GET " + redact_url(url);
    // Inside the loop, so that a redirect's target is checked as well as the first URL.
    if (!url.starts_with("https://")) co_return DownloadError{get + ": only https URLs are followed", 0};
    auto built = http::request_to("GET", url);
    if (!built.ok()) co_return DownloadError{get + ": " + built.failure().message, 0};
    http::Request request = std::move(built.value());
    const std::string origin = request.endpoint.origin();
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
    if (url.starts_with(host.api)) {
      request.headers.push_back({"Accept", "application/vnd.github+json"});
      request.headers.push_back({"X-GitHub-Api-Version", "2022-11-28"});
      if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    }
    auto opening = client->open_stream(std::move(request), remaining(deadline));
    auto opened = co_await opening;
    if (!opened.ok()) co_return DownloadError{get + ": " + opened.failure().message, 0};
    std::unique_ptr<http::BodyStream> stream = std::move(opened.value());
    std::uint16_t status = stream->status();

    // Other 3xx answers, such as 304, are not followed and fail the success check below.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string* location = http::find_header(stream->headers(), "Location");
      auto next = location ? redirect_target(origin, *location) : std::nullopt;
      if (!next) co_return DownloadError{get + ": HTTP " + std::to_string(status) + " without a usable Location", status};
      if (hop == kMaxRedirects) co_return DownloadError{get + ": more than 5 redirects", status};
      url = std::move(*next);
      // The redirect's own body is never read; its stream is dropped here.
      continue;
    }
    if (status < 200 || status > 299) co_return DownloadError{get + ": HTTP " + std::to_string(status), status};
    std::string over = get + ": the body is over " + std::to_string(cap) + " bytes";
    // Stays 0 when the length is missing or unusable, and the body is then read piece by piece.
    std::size_t expected = 0;
    if (const std::string* length = http::find_header(stream->headers(), "Content-Length")) {
      std::uint64_t declared = 0;
      // At most 19 digits are accepted, and the largest such number, just under 10^19, fits in 64
      // bits (about 1.8 * 10^19). A longer value may wrap while it is summed, but `digits` is then
      // false and the sum is not used.
      bool digits = !length->empty() && length->size() < 20;
      for (char c : *length) {
        if (c < '0' || c > '9') digits = false;
        else declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Refused before a byte is read or memory for the body is set aside; a length equal to the
      // cap passes.
      if (digits && declared > cap) co_return DownloadError{over, status};
      if (digits) expected = static_cast<std::size_t>(declared);
    }
    std::string body;
    edges::Sha256 digest;
    if (expected > 0) {
      // A declared length: the body lands straight in its place, each piece
      // hashed as it lands.
      auto landing = std::make_shared<std::string>(expected, '\0');
      std::size_t got = 0;
      while (got < landing->size()) {
        const std::span<char> room = std::span<char>(*landing).subspan(got);
        // With 2.5 MiB declared the room offered is at most 1 MiB, and the last piece can only
        // fill what is left. A read may land less, so the next one starts at `got`. The shared
        // owner of the buffer goes along with the span into it.
        auto reading = stream->next_into(room.first(std::min(room.size(), kLandingPiece)), landing, remaining(deadline));
        auto piece = co_await reading;
        if (!piece.ok()) co_return DownloadError{get + ": " + piece.failure().message, status};
        if (piece.value() == 0) break;
        const std::string_view landed(landing->data() + got, piece.value());
        digest.update(landed.data(), landed.size());
        if (copy_to) copy_to->write(landed);
        got += landed.size();
      }
      // If the body ended early, the string still holds zeros past `got`; cutting them keeps the
      // body equal to the bytes that were hashed.
      landing->resize(got);
      body = std::move(*landing);
    }
    // The rest, to the body's end (all of a body of no declared length).
    for (;;) {
      // Also runs after a complete body of declared length, to see its end.
      auto reading = stream->next(remaining(deadline));
      auto piece = co_await reading;
      if (!piece.ok()) co_return DownloadError{get + ": " + piece.failure().message, status};
      if (!piece.value()) break;
      // Tested before the piece is hashed or forwarded, so `copy_to` never gets more than `cap`
      // bytes in total.
      if (body.size() + piece.value()->size() > cap) co_return DownloadError{over, status};
      digest.update(piece.value()->data(), piece.value()->size());
      if (copy_to) copy_to->write(*piece.value());
      body += *piece.value();
      // Last, because it gives the piece's buffer away after its bytes have been copied.
      stream->recycle(std::move(*piece.value()));
    }
    co_return Download{std::move(body), digest.hex(), status};
  }
}

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The "bundle" objects of an attestations API answer, as compact JSON text.
struct ApiBundles {
  std::vector<std::string> bundles;
  // Counts every element of the list, with or without a usable bundle, so that a caller can tell
  // an empty list from one whose bundles are not inline.
  std::size_t listed = 0;
};

// Removes white space between tokens and copies strings unchanged: {"a": "x y"} becomes {"a":"x
// y"}. It does not validate, so the text must already be known to be JSON.
std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and an escaped backslash does not escape the quote that follows.
      if (c == '\\' && i + 1 < json.size()) out.push_back(json[++i]);
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

Result<ApiBundles> api_bundles(std::string_view body) {
  {
    // A first pass over the whole text proves it is a single JSON value. The walk below relies on
    // that where it ignores the results of skip_value, object_colon and enter.
    json::Reader check(body);
    if (!check.skip_value() || !check.end()) return Error(ErrorKind::Platform, "the response is not JSON: " + check.error_text());
  }
  const Error no_list(ErrorKind::Platform, "the response has no `attestations` list");
  json::Reader r(body);
  if (r.peek_token() != '{' || !r.enter()) return no_list;
  ApiBundles out;
  bool found = false;
  bool first = true;
  for (;;) {
    std::string_view key;
    int step = r.next_key(first, key);
    if (step <= 0) break;
    bool is_list = key == "attestations";
    if (!r.object_colon()) break;
    if (!is_list || r.peek_token() != '[') {
      if (!r.skip_value()) break;
      continue;
    }
    found = true;
    // When the key is repeated, the last list replaces what an earlier one gave.
    out.bundles.clear();
    out.listed = 0;
    r.enter();
    bool first_element = true;
    while (r.next_element(first_element) == 1) {
      ++out.listed;
      // An element that is not an object is still counted in `listed`.
      if (r.peek_token() != '{') {
        r.skip_value();
        continue;
      }
      r.enter();
      bool first_member = true;
      std::string_view member;
      while (r.next_key(first_member, member) == 1) {
        bool is_bundle = member == "bundle";
        r.object_colon();
        if (is_bundle && r.peek_token() == '{') {
          // The two positions around skip_value cut the object out of the original text, so its
          // numbers and escapes stay as they were sent; compact then drops only the white space.
          std::size_t start = r.index();
          r.skip_value();
          out.bundles.push_back(compact(body.substr(start, r.index() - start)));
        } else {
          r.skip_value();
        }
      }
      // Passes the closing brace and pairs with the enter above; the list's end is handled the
      // same way.
      r.advance();
      r.leave();
    }
    r.advance();
    r.leave();
  }
  if (!found) return no_list;
  return out;
}

// Holds what each request needs and no connection. The token is used for the API alone: file()
// passes none.
class GithubRelease final : public ReleaseSource {
 public:
  GithubRelease(ClientFactory make_client, CodeHost host, std::optional<std::string> token)
      : make_client_(std::move(make_client)), host_(std::move(host)), token_(std::move(token)) {}

  rt::Task<Result<ReleaseFile>> asset(std::string tag, std::string name, ByteSink* copy_to) override {
    auto downloading = file(tag, name, kAssetCap, copy_to);
    auto got = co_await downloading;
    if (auto* e = std::get_if<DownloadError>(&got)) co_return Error(ErrorKind::Platform, e->text);
    Download& d = std::get<Download>(got);
    // The digest was computed during the download, so the body is not hashed a second time.
    co_return ReleaseFile{std::move(d.body), std::move(d.sha256)};
  }

  rt::Task<Result<std::string>> checksums(std::string tag) override {
    auto downloading = file(tag, std::string(kChecksumsName), kChecksumsCap);
    auto got = co_await downloading;
    if (auto* e = std::get_if<DownloadError>(&got)) co_return Error(ErrorKind::Platform, e->text);
    std::string text = std::move(std::get<Download>(got).body);
    if (!json::is_valid_utf8(text)) co_return Error(ErrorKind::Platform, std::string(kChecksumsName) + " is not UTF-8");
    co_return text;
  }

  // Bundles from either source end the lookup. Otherwise the reason joins both failures, and the
  // kind says whether someone answered (Absent) or nothing can be concluded (Unreachable).
  rt::Task<AttestationLookup> attestations(std::string tag, std::string digest) override {
    using Kind = AttestationLookup::Kind;
    auto downloading = file(tag, std::string(kBundleName), kBundleCap);
    auto got = co_await downloading;
    if (auto* d = std::get_if<Download>(&got))
      co_return AttestationLookup{Kind::Bundles, {json::lossy_text_prefix(d->body, d->body.size())}, ""};
    const DownloadError file_error = std::get<DownloadError>(got);
    // An error with a 2xx status means the file exists but its body failed, by being over the cap
    // for example. The API is not asked in that case.
    if (is_success(file_error.status)) co_return AttestationLookup{Kind::Absent, {}, file_error.text};

    std::string url = host_.api + "repos/" + std::string(kReleaseRepository) + "/attestations/sha256:" + digest;
    auto asking = code_host_download(make_client_, host_, url, token_, kApiCap);
    auto answer = co_await asking;
    std::string api_text;
    std::uint16_t api_status = 0;
    bool none_found = false;
    if (auto* e = std::get_if<DownloadError>(&answer)) {
      api_text = e->text;
      api_status = e->status;
      // Only without a token, since the advice to set one would not help a caller who has.
      if (!token_ && (api_status == 403 || api_status == 429))
        api_text += " (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)";
    } else {
      api_status = std::get<Download>(answer).status;
      auto parsed = api_bundles(std::get<Download>(answer).body);
      if (!parsed) {
        api_text = parsed.error().message();
      } else if (!parsed->bundles.empty()) {
        co_return AttestationLookup{Kind::Bundles, std::move(parsed->bundles), ""};
      } else if (parsed->listed > 0) {
        api_text = "the response lists attestations with no inline bundle";
      } else {
        api_text = "no attestation for the digest";
        none_found = true;
      }
    }
    std::string reason = "the " + std::string(kBundleName) + " asset: " + file_error.text + "; the attestations API: " + api_text;
    // One definite answer is enough. A 404 for the file and no response from the API give Absent,
    // as does a 503 for the file and a 404 from the API; a 503 from both gives Unreachable. A 2xx
    // API answer that could not be used counts as an answer too.
    bool answered = api_status == 404 || is_success(api_status) || none_found || file_error.status == 404;
    co_return AttestationLookup{answered ? Kind::Absent : Kind::Unreachable, {}, std::move(reason)};
  }

 private:
  // The tag and the name enter the URL as given, without escaping.
  rt::Task<Outcome> file(std::string tag, std::string name, std::size_t cap, ByteSink* copy_to = nullptr) {
    std::string url = host_.web + std::string(kReleaseRepository) + "/releases/download/" + tag + "/" + name;
    auto downloading = code_host_download(make_client_, host_, url, std::nullopt, cap, copy_to);
    co_return co_await downloading;
  }

  ClientFactory make_client_;
  CodeHost host_;
  std::optional<std::string> token_;
};

}  // namespace

std::unique_ptr<ReleaseSource> make_github_release(ClientFactory make_client, CodeHost host,
                                                   std::optional<std::string> token) {
  return std::make_unique<GithubRelease>(std::move(make_client), std::move(host), std::move(token));
}

}  // namespace quorvel::rozovu
