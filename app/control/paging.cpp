/*
 * Builds the error that ends a listing whose nextToken comes round again; `pages` includes the
 * page that repeated it, so tokens A, B, A report 3.
 */
#include "app/control/paging.hpp"

#include "domain/text.hpp"

namespace quorvel::control {

Error repeated_token_error(std::string_view operation, std::string_view token, std::size_t pages) {
  std::string m(operation);
  m += " answered with the nextToken ";
  m += quote(token);
  m += " a second time, after ";
  m += std::to_string(pages);
  m += " page(s). Following it would read the same pages forever, so the listing was stopped; the service's paging "
       "is inconsistent, and retrying later may read it whole.";
  return Error(ErrorKind::Platform, std::move(m));
}

}  // namespace quorvel::control
