/*
 * Turns terminate arguments into options and renders the teardown and detach records as one-line
 * text for display. Both durations pass through seconds_to_duration, and the first refusal ends
 * the conversion, so a caller gets a complete set of options or an error.
 */
#include "domain/sandbox/records.hpp"

#include <utility>
#include <variant>

#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"
#include "domain/validation.hpp"

namespace quorvel::sandbox {

Result<TerminateOptions> TerminateOptions::from_args(bool delete_image, bool delete_log_group,
                                                     std::optional<std::uint32_t> delete_attempts,
                                                     std::optional<double> delete_backoff, WaitForTerminated wait) {
  TerminateOptions options;
  options.delete_image = delete_image;
  options.delete_log_group = delete_log_group;
  if (delete_attempts) options.delete_attempts = *delete_attempts;
  if (delete_backoff) {
    QV_TRY(backoff, seconds_to_duration(*delete_backoff));
    options.delete_backoff = backoff;
  }
  // The number is looked for before the bool, so a wait of 0.0 goes to the conversion instead of
  // counting as false, which leaves the option empty.
  if (const double* seconds = std::get_if<double>(&wait.value)) {
    QV_TRY(limit, seconds_to_duration(*seconds));
    options.wait_for_terminated = limit;
  } else if (std::get<bool>(wait.value)) {
    options.wait_for_terminated = kDefaultTerminatedWait;
  }
  return options;
}

// The failures, image_deleted and lifecycle fields are left out of this text; read them directly.
std::string TeardownReport::repr() const {
  std::string out = "TeardownReport(terminate_accepted=";
  out += terminate_accepted ? "true" : "false";
  out += ", leaked=";
  out += leaked() ? "true" : "false";
  out += ", undeleted=[";
  for (std::size_t i = 0; i < undeleted.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(undeleted[i]);
  }
  out += "])";
  return out;
}

std::string Detached::repr() const {
  // The endpoint goes through redact_url before quoting, and agent_token is not read at all.
  return "Detached(zarizov_id=" + quote(zarizov_id) + ", endpoint=" + quote(redact_url(endpoint)) +
         ", region=" + quote(region.name()) + ", port=" + std::to_string(port) + ", agent_token=<redacted>)";
}

}  // namespace quorvel::sandbox
