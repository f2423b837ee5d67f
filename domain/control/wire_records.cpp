/*
 * Compiles the reply decoders the header declares and words what happens when a reply cannot be
 * read. A successful reply that fails to decode becomes a Platform error, while an unreadable
 * error body yields no message.
 */
#include "domain/control/wire_records.hpp"

#include "domain/json/utf8.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {

#define QV_DEFINE_DECODER(R) template Result<R> decode_reply<R>(std::string_view, std::string_view);
// The entries carry their own semicolons, so the list needs no separators.
QV_WIRE_RECORDS(QV_DEFINE_DECODER)
#undef QV_DEFINE_DECODER

Error reply_decoding_error(std::string_view operation, std::string_view body, Error reader_error) {
  std::string message = "could not read the ";
  message += operation;
  message += " response (";
  // The text is copied here, before the reader's error is moved into the new one as its source.
  message += reader_error.message();
  message += "). The service model for ";
  message += SERVICE_MODEL_DATE;
  message +=
      " is what this client's shapes are transcribed from, so a member that has moved is a drift-gate failure "
      "rather than a transport bug. Body: ";
  message += json::lossy_text_prefix(body, kQuotedBodyChars);
  Error error(ErrorKind::Platform, std::move(message));
  error.with_source(std::move(reader_error));
  return error;
}

std::optional<std::string> service_error_message(std::string_view body) {
  auto decoded = json::decode<ServiceErrorWire>(body);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded->message);
}

}  // namespace quorvel::control
