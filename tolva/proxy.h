// tolva/proxy.h: the proxy, if any, through which one exchange goes, chosen
// from the process environment.
// The environment is read through an EnvLookup on every call, so tests pass a
// fixed map and nothing is cached. SelectProxy is safe from any thread as long
// as the lookup is; ProcessEnvironment's lookup only reads the environment,
// which nothing in this program changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// The value of the environment variable `name`, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A lookup in this process's environment.
EnvLookup ProcessEnvironment();

struct ProxyChoice {
  enum class Kind {
    Direct,   // connect to the host itself
    Proxy,    // go through Url
    Refused,  // fail the exchange: its proxy would come from HTTP_PROXY under CGI
  } Decision = Kind::Direct;
  // For Proxy: "scheme://host:port" with the scheme http, https or socks5 in
  // lower case, an IPv6 host in brackets, and any user name and password of
  // the value kept. It may hold a password, so it never goes into an error text.
  // A socks5 proxy has target names resolved by this machine, as the scheme
  // socks5 means to libcurl.
  std::string Url;
};

// Where an exchange goes: the parts of its address that proxy choice and the
// redirect policy read.
struct Target {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // a name, an IPv4 address, or an IPv6 address (brackets allowed)
  int Port = 0;
};

// The proxy for an exchange with `target`:
// - HTTPS_PROXY else https_proxy for https; HTTP_PROXY else http_proxy for http,
//   and for https when no https proxy is set. Only set, non-empty values count,
//   and a value that is not a usable proxy address counts as unset; a value
//   without "scheme://" is read as an http proxy.
// - No proxy for the name localhost, for loopback addresses, or for hosts that
//   NO_PROXY else no_proxy lists (names with the names below them, addresses,
//   CIDR ranges, each optionally limited to one ":port"; "*" for every host).
// - When REQUEST_METHOD is set and not empty, an exchange that would go through
//   the HTTP_PROXY or http_proxy proxy is Refused.
// Any other scheme is Direct. Never fails.
ProxyChoice SelectProxy(const Target& target, const EnvLookup& env);

}  // namespace tolva
