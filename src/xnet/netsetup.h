#pragma once
// The network set-up of start-up: the agent's route to the web API, its TLS
// roots and its dialers, installed once as the process-wide transport.

#include <string>

#include "config/parameter_store.h"
#include "runtime/result.h"

namespace qb::xnet {

// NetOptions are the start-up options `proxy-uri`, `override-os-certs` and
// `skip-certs`.
struct NetOptions {
  std::string proxy_uri;
  bool override_os_certs = false;  // the built-in root bundle instead of the host's store
  bool skip_certs = false;         // accept any certificate and any host name in it
};

// NetSetup builds the agent's transport from `proxy-uri`, `override-os-certs`
// and `skip-certs` and installs it, with the direct dialer as the proxy
// package's default dialer. Proxy texts: "" direct; "auto" a SOCKS proxy
// from the environment, else the HTTP proxy environment rule; an http(s) URL
// an HTTP proxy for every request; a socks(5) URL a SOCKS5 dialer for every
// connection. Errors: the URL parser's, "unknown scheme <scheme>", and those
// of the SOCKS URL.
runtime::Status NetSetup(const NetOptions& o, const config::EnvLookup& env = config::ProcessEnv());

}  // namespace qb::xnet
