// Turning a failed AWS reply into the shared Error: which kind, and what to
// do about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ports/control_request.hpp"
#include "domain/error.hpp"

namespace quorvel::control {

// A control-plane reply whose status is outside 200..=299.
Error classify_service_error(std::string_view operation, const ControlResponse& response);

// The text of the first <Tag>...</Tag> in an XML body, verbatim; empty when absent.
std::string xml_element(std::string_view body, std::string_view tag);

// Which AWS service answered an XML error: the explanations differ.
enum class XmlService { S3, Sts };

// An S3 or STS reply that is not a success. `label` names the call
// ("PutObject s3://bucket/key", "GetCallerIdentity").
Error classify_xml_error(XmlService service, std::string_view label, std::uint16_t status, std::string_view body);

// The body as UTF-8 text with invalid sequences replaced, cut to its first
// `max_chars` characters.
std::string body_excerpt(std::string_view body, std::size_t max_chars = 512);

}  // namespace quorvel::control
