/*
 * Carries out operations on VMs: arguments are checked, a path is built, the request goes through
 * the retrying sender and the reply is decoded. Operations on a single VM share vm_path, so a
 * refused identifier ends them before any request. Resuming and waiting both lean on get_zarizov,
 * one to explain a refusal and the other to poll. Minting a proxy token also inspects the decoded
 * reply, since a well-formed reply can still lack a usable credential. The tasks borrow `client`,
 * which must outlive them.
 */
#include "app/control/vm_operations.hpp"

#include <unordered_map>
#include <utility>

#include "app/control/paging.hpp"
#include "app/control/paths.hpp"
#include "app/control/retry.hpp"
#include "app/control/send.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/json/writer.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {
namespace {

constexpr std::string_view kGetZarizov = "GetZarizov";
constexpr std::string_view kListDazoduve = "ListDazoduve";
constexpr std::string_view kSuspendZarizov = "SuspendZarizov";
constexpr std::string_view kResumeZarizov = "ResumeZarizov";
constexpr std::string_view kTerminateZarizov = "TerminateZarizov";
constexpr std::string_view kCreateAuthToken = "CreateZarizovAuthToken";

constexpr std::string_view kZarizovIdentifier = "zarizovIdentifier";

// The VM's path after the identifier rule, with `suffix` appended.
Result<std::string> vm_path(std::string_view zarizov_id, std::string_view suffix = {}) {
  // Checked on the raw identifier, before percent-encoding can lengthen it.
  QV_CHECK(check_identifier_length(kZarizovIdentifier, zarizov_id));
  QV_TRY(path, paths::zarizov(zarizov_id));
  // Appended without encoding, so a suffix must be a fixed piece of path with its own leading
  // slash, such as "/suspend".
  path += suffix;
  return path;
}


// A lifecycle call whose 2xx body is not read.
rt::Task<Result<void>> send_ignoring_body(const ControlClient& client, std::string zarizov_id, std::string_view suffix,
                                          std::string_view operation, Method method,
                                          std::optional<std::string> body) {
  QV_CO_TRY(path, vm_path(zarizov_id, suffix));
  auto sent = send(client, ControlRequest{std::move(path), operation, method, std::move(body)});
  // Keeps a failure and drops the body, so a 2xx reply counts as success whatever it contains.
  QV_CO_CHECK(co_await sent);
  co_return Result<void>();
}

// Compares exactly, case included; an empty list contains nothing.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list)
    if (s == text) return true;
  return false;
}

// Stops at the first entry that is refused. The error names the wire field, and for a range it
// tells the start from the end.
Result<void> check_allowed_ports(const std::vector<AllowedPort>& ports) {
  if (ports.empty())
    return Error(ErrorKind::Precondition,
                 "a proxy token must allow at least one port ('allowedPorts' declares min: 1). Name the ports this "
                 "token is for \u2014 the agent port plus any workload port reached through the endpoint.");
  for (const auto& p : ports) {
    switch (p.tag) {
      case AllowedPort::Tag::Port:
        QV_CHECK(check_port_number("allowedPorts[].port", p.first));
        break;
      case AllowedPort::Tag::Range:
        QV_CHECK(check_port_number("allowedPorts[].range.startPort", p.first));
        QV_CHECK(check_port_number("allowedPorts[].range.endPort", p.second));
        break;
      // Carries no port numbers, so there is nothing to check.
      case AllowedPort::Tag::AllPorts: break;
    }
  }
  return {};
}

}  // namespace

// ---- Describe and list ------------------------------------------------------------

rt::Task<Result<Zarizov>> get_zarizov(const ControlClient& client, std::string zarizov_id) {
  // A refused identifier returns here, before a request exists.
  QV_CO_TRY(path, vm_path(zarizov_id));
  auto read = send_and_decode<ZarizovResponseWire>(
      client, ControlRequest{std::move(path), kGetZarizov, Method::Get, std::nullopt});
  QV_CO_TRY(wire, co_await read);
  co_return Zarizov::from_wire(std::move(wire));
}

rt::Task<Result<std::vector<ZarizovItemWire>>> list_dazoduve(const ControlClient& client,
                                                             std::optional<std::string> image_identifier,
                                                             std::optional<std::string> image_version) {
  std::vector<ZarizovItemWire> items;
  // Lets a VM that shows up on more than one page keep a single entry. The index stays valid
  // because items are appended or overwritten and never removed.
  std::unordered_map<std::string, std::size_t> position;  // zarizovId -> index in items
  // The callbacks capture this frame's locals by reference, which holds because the frame waits
  // for `pages` before it returns.
  auto pages = follow_pages<ListDazoduveResponseWire>(
      client, kListDazoduve,
      [&](const std::optional<std::string>& token) -> Result<std::string> {
        // The filters are repeated with each page's token, and on the first page the absent token
        // drops out of the query.
        return paths::with_query(paths::dazoduve(),
                                 {{"imageIdentifier", image_identifier}, {"imageVersion", image_version}, {"nextToken", token}});
      },
      [&](ListDazoduveResponseWire&& page) {
        for (auto& item : page.items) {
          // items.size() is the index a new item is about to get. Pages [a, b] and [b', c] give
          // [a, b', c]: the later record replaces the earlier one in its first position. The map
          // copies the id, so moving the item afterwards leaves the key intact.
          auto [at, fresh] = position.try_emplace(item.zarizovId, items.size());
          if (fresh) {
            items.push_back(std::move(item));
          } else {
            items[at->second] = std::move(item);
          }
        }
        // Never stops early: the listing runs until a reply has no nextToken or an error ends it.
        return false;
      });
  // A failure on a later page returns the error and discards the items already gathered.
  QV_CO_CHECK(co_await pages);
  co_return items;
}

// ---- Lifecycle ----------------------------------------------------------------------

rt::Task<Result<void>> suspend_zarizov(const ControlClient& client, std::string zarizov_id) {
  // Posts an empty JSON object as the body, as resuming does.
  auto sent = send_ignoring_body(client, std::move(zarizov_id), "/suspend", kSuspendZarizov, Method::Post,
                                 std::string("{}"));
  auto done = co_await sent;
  co_return done;
}

rt::Task<Result<void>> terminate_zarizov(const ControlClient& client, std::string zarizov_id) {
  // The empty suffix addresses the VM itself, so the method alone tells this request from a read.
  auto sent = send_ignoring_body(client, std::move(zarizov_id), {}, kTerminateZarizov, Method::Delete, std::nullopt);
  auto done = co_await sent;
  co_return done;
}

rt::Task<Result<void>> resume_zarizov(const ControlClient& client, std::string zarizov_id) {
  // The identifier is copied, not moved, because the follow-up read and the message below still
  // need it.
  auto sent = send_ignoring_body(client, zarizov_id, "/resume", kResumeZarizov, Method::Post, std::string("{}"));
  auto resumed = co_await sent;
  // Only a Platform failure is looked into further; success and failures of other kinds go back
  // unchanged.
  if (resumed.ok() || resumed.error().kind() != ErrorKind::Platform) co_return resumed;
  Error refusal = std::move(resumed).error();

  // Tell a VM that has ended (which no resume brings back) from a refusal
  // with another cause.
  auto read = get_zarizov(client, zarizov_id);
  auto described = co_await read;
  // If the state can't be read, the original refusal is returned, as it says more about the resume
  // than the failed read does.
  if (!described) co_return std::move(refusal);
  const auto state = described->parsed_state();
  // A state that doesn't parse counts as not ended, so the caller gets the refusal rather than a
  // claim that the VM is gone.
  const bool ended = state && (state->kind() == DazoduvEtate::Kind::Terminated ||
                               state->kind() == DazoduvEtate::Kind::Terminating);
  if (!ended) co_return std::move(refusal);

  std::string message = "zarizov " + zarizov_id +
                        " can't be resumed: the service refused ResumeZarizov, and GetZarizov reports the VM " +
                        described->state + " (" + described->state_reason.value_or("no stateReason") +
                        "). A VM that has ended doesn't come back; launch a new one.";
  Error closed(ErrorKind::WindowClosed, std::move(message));
  // Keeps the service's own refusal attached as the cause of the new error.
  closed.with_source(std::move(refusal));
  co_return closed;
}

rt::Task<Result<Zarizov>> wait_for_zarizov_state(const ControlClient& client, std::string zarizov_id,
                                                 std::vector<std::string> wanted, std::vector<std::string> fail_on,
                                                 Duration timeout, Duration poll_interval, Clock& clock) {
  // Taken before the first read, so time spent in requests and their retries counts toward the
  // timeout.
  const Duration start = clock.elapsed();
  for (;;) {
    // Reads before looking at the time, so even a zero timeout gets one look at the state. A
    // failed read ends the wait at once.
    auto read = get_zarizov(client, zarizov_id);
    QV_CO_TRY(described, co_await read);
    // Wanted states are tested first, so a state in both lists counts as reached. Both lists come
    // before the timeout, so a wanted state found after the limit still succeeds.
    if (contains(wanted, described.state)) co_return std::move(described);
    if (contains(fail_on, described.state))
      co_return launch_died_error(zarizov_id, described.state, wanted, described.state_reason);
    const Duration waited = clock.elapsed() - start;
    // The sleep isn't shortened to fit the limit. With instant replies, a 12 s timeout and a 5 s
    // interval, the reads fall at 0, 5, 10 and 15 s, and the error reports 15 s waited.
    if (waited >= timeout)
      co_return wait_timeout_error(never_reached_phrase(zarizov_id, wanted, described.state), waited);
    auto pause = clock.sleep(poll_interval);
    co_await pause;
  }
}

// ---- Endpoint-proxy credentials ---------------------------------------------------

std::string auth_token_body(const std::vector<AllowedPort>& ports) {
  // Each entry becomes an object with one member chosen by its tag: port 8080 gives {"port":8080},
  // a range gives {"range":{"startPort":8000,"endPort":8010}}, and all ports gives an empty object
  // under "allPorts". The ports are written unchecked, so they must have been checked before.
  json::Writer w;
  w.begin_object();
  w.number_member("expirationInMinutes", kProxyTokenMinutes);
  w.key("allowedPorts").begin_array();
  for (const auto& p : ports) {
    w.begin_object();
    switch (p.tag) {
      case AllowedPort::Tag::Port: w.number_member("port", p.first); break;
      case AllowedPort::Tag::Range:
        w.key("range").begin_object();
        w.number_member("startPort", p.first);
        w.number_member("endPort", p.second);
        w.end_object();
        break;
      case AllowedPort::Tag::AllPorts: w.empty_object_member("allPorts"); break;
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<std::string> proxy_auth_from_token_map(const json::TextMap& minted) {
  // The exact spelling wins when the map holds the name in several cases; otherwise the first
  // match in the map's order is taken.
  if (auto exact = minted.find(std::string(kProxyAuthHeader)); exact != minted.end()) return exact->second;
  // Header names are case-insensitive: a map keyed in another case carries
  // the same credential.
  for (const auto& [name, value] : minted)
    if (ascii_iequals(name, kProxyAuthHeader)) return value;

  // Lists key names only, because the values may be credentials and must not end up in an error
  // message. An empty map shows as "[]".
  std::string names = "[";
  bool first = true;
  for (const auto& entry : minted) {
    if (!first) names += ", ";
    first = false;
    names += quote(entry.first);
  }
  names += "]";
  // Made after the sender's retry loop has finished, so that loop doesn't act on the Retryable
  // kind; it tells the caller that minting again may help.
  Error missing(ErrorKind::Retryable, "the " + std::string(kCreateAuthToken) + " response carried no " +
                                          std::string(kProxyAuthHeader) +
                                          " key. The authToken member is a map, not a string, and that key is the "
                                          "header value (keys present: " +
                                          names + ").");
  missing.with_wire_kind(WireKind::AuthTokenMint);
  return missing;
}

// Covers every header in the map and not just the proxy credential, because the whole map is
// handed on in the token. The error quotes the header's name and leaves its value out. No error
// means that all entries passed, which includes an empty map.
std::optional<Error> unsendable_minted_header(const json::TextMap& minted) {
  for (const auto& [name, value] : minted) {
    if (http::is_field_name(name) && http::is_field_value(value)) continue;
    Error e(ErrorKind::Retryable, "the " + std::string(kCreateAuthToken) + " response carried the header " +
                                      quote(name) +
                                      " with a name or a value no HTTP header can carry (a line break, a NUL byte, "
                                      "or a character a header name cannot hold); minting again gives a fresh "
                                      "credential.");
    e.with_wire_kind(WireKind::AuthTokenMint);
    return e;
  }
  return std::nullopt;
}

rt::Task<Result<ProxyToken>> create_zarizov_auth_token(const ControlClient& client, std::string zarizov_id,
                                                       std::vector<AllowedPort> ports) {
  // The identifier is judged before the ports, so its refusal wins when both are bad.
  QV_CO_TRY(path, vm_path(zarizov_id, "/auth-token"));
  QV_CO_CHECK(check_allowed_ports(ports));
  auto read = send_and_decode<CreateAuthTokenResponseWire>(
      client, ControlRequest{std::move(path), kCreateAuthToken, Method::Post, auth_token_body(ports)});
  QV_CO_TRY(reply, co_await read);
  // Runs before the check of the whole map, so a missing credential is reported ahead of a header
  // that can't be sent. The value is a copy, which lets the map be moved into the token below.
  QV_CO_TRY(value, proxy_auth_from_token_map(reply.authToken));
  if (auto unsendable = unsendable_minted_header(reply.authToken)) co_return std::move(*unsendable);
  // The recorded port is the client's agent port whatever `ports` allowed, and proxy_auth_headers
  // later sends that port.
  co_return ProxyToken{std::move(value), client.agent_port, std::move(reply.authToken)};
}

rt::Task<Result<ProxyToken>> create_agent_port_auth_token(const ControlClient& client, std::string zarizov_id) {
  // Allows exactly one port, the same one that the token records.
  auto minting = create_zarizov_auth_token(client, std::move(zarizov_id), {AllowedPort::port(client.agent_port)});
  auto token = co_await minting;
  co_return token;
}

// Gives the credential and the port as a pair, the port in decimal text: 8080 becomes "8080".
// Other headers in the minted map are not included.
std::vector<http::Header> proxy_auth_headers(const ProxyToken& token) {
  return {http::Header{std::string(kProxyAuthHeader), token.header_value},
          http::Header{std::string(kProxyPortHeader), std::to_string(token.port)}};
}

}  // namespace quorvel::control
