/*
 * Turns the ends of tunnel connections and of the listener into report entries and text. record()
 * dispatches on the outcome's type, raising a counter and appending to the list together.
 */
#include "domain/tunnel/report.hpp"

namespace quorvel::tunnel {

std::string ServeEnd::text() const {
  switch (why) {
    case Why::Stopped:
      return "stopped";
    case Why::Limit:
      return "limit";
    case Why::ListenerFailed:
      break;
  }
  return "listener-failed: " + reason;
}

void TunnelReport::record(const std::string& peer, const ConnectionOutcome& outcome) {
  struct Visit {
    TunnelReport& r;
    const std::string& peer;
    void operator()(const Clean&) const {}
    void operator()(const Refused& o) const {
      ++r.refused;
      r.ended.push_back({peer, "refused", o.code, o.reason});
    }
    void operator()(const Truncated& o) const {
      ++r.truncated;
      r.ended.push_back({peer, "truncated", o.code, {}});
    }
    void operator()(const Unproven&) const {
      ++r.unproven;
      r.ended.push_back({peer, "unproven", std::nullopt, {}});
    }
    // A failure shares the refused counter but keeps its own kind, so that counter can exceed the
    // number of "refused" entries in the list.
    void operator()(const Failed& o) const {
      ++r.refused;
      r.ended.push_back({peer, "failed", std::nullopt, o.error.message()});
    }
  };
  // An alternative added to ConnectionOutcome needs its own overload in Visit, or this call does
  // not compile.
  std::visit(Visit{*this, peer}, outcome);
}

std::string crashed_message(const std::string& why) { return "the connection's task ended abnormally: " + why; }

}  // namespace quorvel::tunnel
