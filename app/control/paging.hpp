// Following a control-plane listing's nextToken from page to page.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/control/send.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// A listing whose reply hands back a token it already sent would be read
// forever; it stops with this error instead.
Error repeated_token_error(std::string_view operation, std::string_view token, std::size_t pages);

// Reads pages of `Page` from the first (no token) while the reply names a
// nextToken: `make_path(token)` gives each page's path (a Result), `on_page(page)`
// takes the page and returns true to stop early. A page that fails ends the
// listing with its error.
template <class Page, class MakePath, class OnPage>
rt::Task<Result<void>> follow_pages(const ControlClient& client, std::string_view operation, MakePath make_path,
                                    OnPage on_page) {
  std::optional<std::string> token;
  std::set<std::string> seen;
  for (std::size_t pages = 1;; ++pages) {
    QV_CO_TRY(path, Result<std::string>(make_path(token)));
    auto read = send_and_decode<Page>(client, ControlRequest{std::move(path), operation, Method::Get, std::nullopt});
    QV_CO_TRY(page, co_await read);
    std::optional<std::string> next = std::move(page.nextToken);
    if (on_page(std::move(page))) co_return Result<void>();
    if (!next) co_return Result<void>();
    if (!seen.insert(*next).second) co_return repeated_token_error(operation, *next, pages);
    token = std::move(next);
  }
}

}  // namespace quorvel::control
