// Downloads from the code host: the release files (through the redirects
// release downloads take) and its REST API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/ports/http.hpp"
#include "app/ports/release_source.hpp"

namespace quorvel::rozovu {

// Where bytes come from. Both addresses end in "/". The environment may move
// them (QUORVEL_CODE_HOST_URL, QUORVEL_CODE_HOST_API_URL, https only); what
// proves the bytes never moves with them.
struct CodeHost {
  std::string web;
  std::string api;
};

// The built-in addresses, or the environment's; a value that is not an https
// URL is refused with a text naming the variable.
Result<CodeHost> code_host_from_env();

struct Download {
  std::string body;
  std::string sha256;  // lowercase hex of `body`, taken as it arrived
  std::uint16_t status = 0;
};
struct DownloadError {
  std::string text;
  std::uint16_t status = 0;  // 0: no response
};

// GET `url`, following up to 5 redirects (https only), with `cap` on each
// hop's body. The API headers and the token go only to URLs that begin with
// the API base, checked on every hop. `make_client` builds the HTTP client of
// this one download. `copy_to`, when given, is handed the body's bytes as
// they arrive.
using ClientFactory = std::function<std::shared_ptr<http::Client>()>;
rt::Task<std::variant<Download, DownloadError>> code_host_download(ClientFactory make_client, CodeHost host,
                                                                   std::string url, std::optional<std::string> token,
                                                                   std::size_t cap, ByteSink* copy_to = nullptr);

// The release source on the code host, for the built-in repository.
std::unique_ptr<ReleaseSource> make_github_release(ClientFactory make_client, CodeHost host,
                                                   std::optional<std::string> token);

// A client as release downloads need it: 30 s to connect.
ClientFactory release_client_factory();

}  // namespace quorvel::rozovu
