// Start-up and authentication: they keep the pairing in step and learn the
// connection's user from a SASL PLAIN token. They yield no events.

#include <algorithm>
#include <deque>
#include <mutex>

#include "log/log.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "runtime/format.h"

namespace qb::proto::ruruz {
namespace {

// Forgotten on any answer, without events.
class dtStartup final : public pendingState {
 public:
  void getQueryEvents(const CassaConnectionState&, EventList&) override {}
  procResponseAction processResponse(const Reply&, CassaConnectionState&) override {
    return procResponseAction::kForget;
  }
};

class dtOptions final : public pendingState {
 public:
  void getQueryEvents(const CassaConnectionState&, EventList&) override {}
  procResponseAction processResponse(const Reply&, CassaConnectionState&) override {
    return procResponseAction::kForget;
  }
};

// dtAuthResponse holds the user name of a PLAIN token until AUTH_SUCCESS.
class dtAuthResponse final : public pendingState {
 public:
  explicit dtAuthResponse(std::string user) : user_(std::move(user)) {}
  void getQueryEvents(const CassaConnectionState&, EventList&) override {}
  procResponseAction processResponse(const Reply& reply, CassaConnectionState& conn) override {
    if (std::holds_alternative<dtAuthSuccess>(reply) && !user_.empty()) {
      conn.user = user_;
      log::Debugf("!!!!! procAuthResponse OK user [%s]", user_);
    } else {
      log::Debugf("!!!!! procAuthResponse failure");
    }
    return procResponseAction::kForget;
  }

 private:
  std::string user_;
};

// The authenticator classes seen by any connection of the process, oldest
// first. Servers name one or two; the bound keeps a stream of invented
// names from growing the set for ever.
struct KnownAuthenticators {
  std::mutex mu;
  std::deque<std::string> names;
};

constexpr std::string_view kDefaultAuthenticator = "org.apache.cassandra.auth.PasswordAuthenticator";

// A class name as it may stand in a log line: control and non-ASCII bytes
// escaped, long names cut.
constexpr size_t kShownClassBytes = 256;
constexpr size_t kShownExtraBytes = 64;

std::string ShownClass(std::string_view cls) {
  std::string q = runtime::Quote(cls.substr(0, kShownClassBytes));
  q = q.substr(1, q.size() - 2);
  if (cls.size() > kShownClassBytes) q += "..";
  return q;
}

std::string ShownExtra(std::string_view extra) {
  std::string h = HexText(extra.substr(0, kShownExtraBytes));
  if (extra.size() > kShownExtraBytes) h += "..";
  return h;
}

KnownAuthenticators& Authenticators() {
  static KnownAuthenticators known;
  return known;
}

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (const auto& [k, v] : m) {
    if (out.size() > 4) out.push_back(' ');
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

ReqOutcome procStartup(cassaFrame& frame) {
  auto options = readStringMap(frame.body);
  log::Debugf("!!!!! STARTUP stream=%d %v %v", frame.stream, options ? MapText(options->items) : "map[]",
              runtime::ErrorText(options));
  return {true, std::make_unique<dtStartup>()};
}

ReqOutcome procOptions(cassaFrame& frame) {
  if (!frame.body.empty()) return {};
  return {true, std::make_unique<dtOptions>()};
}

ReqOutcome procAuthResponse(cassaFrame& frame) {
  Cursor c(frame.body);
  auto token = c.Bytes();
  if (token && *token && c.Empty()) {
    std::string_view t = **token;
    if (t.size() >= 3 && t[0] == '\0') {
      size_t second = t.find('\0', 1);
      if (second != std::string_view::npos && second >= 2) {
        std::string user(t.substr(1, second - 1));
        log::Debugf("!!!!! procAuthResponse stream=%d user=[%s]", frame.stream, user);
        return {true, std::make_unique<dtAuthResponse>(std::move(user))};
      }
    }
  }
  // Not PLAIN: the token (a secret) is never logged.
  log::Debugf("!!!!! procAuthResponse stream=%d", frame.stream);
  return {true, nullptr};
}

Reply procReady(const cassaFrame& frame) {
  log::Debugf("!!!!! procReady stream=%d", frame.stream);
  return {};
}

Reply procSupported(const cassaFrame&) { return {}; }

Reply procAuthenticate(const cassaFrame& frame) {
  Cursor c(frame.body);
  auto cls = c.String();
  if (!cls) {
    log::Debugf("!!!!! procAuthenticate stream=%d malformed", frame.stream);
    return {};
  }
  bool known;
  {
    KnownAuthenticators& a = Authenticators();
    std::lock_guard<std::mutex> lock(a.mu);
    known = *cls == kDefaultAuthenticator || std::find(a.names.begin(), a.names.end(), *cls) != a.names.end();
    if (!known) {
      a.names.emplace_back(*cls);
      if (a.names.size() > kMaxKnownAuthenticators) a.names.pop_front();
    }
  }
  if (known) {
    log::Debugf("!!!!! procAuthenticate stream=%d class=[%s] extra %v", frame.stream, ShownClass(*cls),
                ShownExtra(c.Rest()));
  } else {
    log::Printf("!!!!! procAuthenticate stream=%d class=[%s] extra %v", frame.stream, ShownClass(*cls),
                ShownExtra(c.Rest()));
  }
  return {};
}

Reply procAuthChallenge(const cassaFrame& frame) {
  log::Debugf("!!!!! procAuthChallenge stream=%d %v", frame.stream, HexText(frame.body));
  return {};
}

Reply procAuthSuccess(const cassaFrame& frame) {
  log::Debugf("!!!!! procAuthSuccess stream=%d %v", frame.stream, HexText(frame.body));
  return dtAuthSuccess{true};
}

}  // namespace qb::proto::ruruz
