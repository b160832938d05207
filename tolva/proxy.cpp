#include "tolva/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "kestin/trim.h"
#include "tolva/address.h"
#include "tolva/ascii.h"
#include "tolva/curl_url.h"

namespace tolva {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A number of at most `max`, in one or more decimal digits and nothing else.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A TCP port, 1 to 65535.
std::optional<int> parsePort(std::string_view text) {
  const std::optional<unsigned> port = parseDecimal(text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<int>(*port);
}

// IPv4 addresses in their IPv4-mapped IPv6 form, so that every address and
// range compares in one space.
Bytes16 asV6(const IpAddress& address) {
  if (address.V6) return address.Bytes;
  Bytes16 mapped{};
  mapped[10] = mapped[11] = 0xFF;
  std::copy_n(address.Bytes.begin(), 4, mapped.begin() + 12);
  return mapped;
}

// The target as NO_PROXY entries are compared with it.
struct Destination {
  std::string name;  // lower case, without a trailing dot
  std::optional<Bytes16> address;
  int port = 0;
};

bool isLoopback(const Destination& target) {
  if (target.name == "localhost") return true;
  if (!target.address) return false;
  const Bytes16& a = *target.address;
  const bool zeroHead = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
  if (zeroHead && a[10] == 0xFF && a[11] == 0xFF) return a[12] == 127;
  return zeroHead && std::all_of(a.begin() + 10, a.end() - 1, [](uint8_t b) { return b == 0; }) &&
         a[15] == 1;
}

bool samePrefix(const Bytes16& a, const Bytes16& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFF00u >> bits) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A NO_PROXY entry split into what it names and the one port it may be
// limited to ("host:port", "[v6]:port"). Nullopt when it cannot be read.
struct Entry {
  std::string_view what;
  std::optional<int> port;
};

std::optional<Entry> splitEntry(std::string_view entry) {
  Entry out{entry, std::nullopt};
  std::optional<std::string_view> portText;
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.what = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) portText = rest.substr(1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // More than one colon is an IPv6 address, which needs brackets for a port.
    const size_t colon = entry.find(':');
    out.what = entry.substr(0, colon);
    portText = entry.substr(colon + 1);
  }
  if (portText) {
    out.port = parsePort(*portText);
    if (!out.port) return std::nullopt;
  }
  return out;
}

// "address/bits": the target's address lies in the range.
bool rangeCovers(std::string_view range, const Destination& target) {
  const size_t slash = range.find('/');
  const std::optional<IpAddress> base = ParseIpAddress(range.substr(0, slash));
  if (!base) return false;
  const std::optional<unsigned> bits = parseDecimal(range.substr(slash + 1), base->V6 ? 128 : 32);
  if (!bits) return false;
  const int v6Bits = static_cast<int>(base->V6 ? *bits : *bits + 96);
  return target.address && samePrefix(asV6(*base), *target.address, v6Bits);
}

// A domain name: the name itself and the names below it; with a leading "."
// or "*." only the names below it.
bool nameCovers(std::string_view domain, std::string_view name) {
  bool belowOnly = false;
  if (domain.starts_with("*.")) {
    domain.remove_prefix(2);
    belowOnly = true;
  } else if (domain.starts_with('.')) {
    domain.remove_prefix(1);
    belowOnly = true;
  }
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty()) return false;
  if (name == domain) return !belowOnly;
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

// Whether one NO_PROXY entry, trimmed and in lower case, covers the target.
// Entries that cannot be read cover nothing.
bool covers(std::string_view text, const Destination& target) {
  const std::optional<Entry> entry = splitEntry(text);
  if (!entry || (entry->port && *entry->port != target.port)) return false;
  if (entry->what.find('/') != std::string_view::npos) return rangeCovers(entry->what, target);
  if (const std::optional<IpAddress> address = ParseIpAddress(entry->what)) {
    return target.address && asV6(*address) == *target.address;
  }
  return nameCovers(entry->what, target.name);
}

bool bypassed(const EnvLookup& env, const Destination& target) {
  std::optional<std::string> list = nonEmpty(env, "NO_PROXY");
  if (!list) list = nonEmpty(env, "no_proxy");
  if (!list) return false;
  std::string_view rest = *list;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string entry = AsciiLowerCase(kestin::TrimSpace(rest.substr(0, comma)));
    if (entry == "*" || (!entry.empty() && covers(entry, target))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool isSchemeText(std::string_view text) {
  return !text.empty() && IsAsciiLetter(text[0]) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return IsAsciiLetterOrDigit(c) || c == '+' || c == '-' || c == '.';
         });
}

// A proxy value as "scheme://[user[:password]@]host:port", or nullopt when it
// names another scheme or cannot be read as an address.
std::optional<std::string> normalise(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  std::string scheme = "http";
  std::string_view rest = value;
  if (const size_t sep = value.find("://");
      sep != std::string_view::npos && isSchemeText(value.substr(0, sep))) {
    scheme = AsciiLowerCase(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  int defaultPort = 0;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else if (scheme == "socks5") {
    defaultPort = 1080;
  } else {
    return std::nullopt;
  }
  const Result<CurlUrl> url =
      ParseCurlUrl(scheme + "://" + std::string(rest), CURLU_NON_SUPPORT_SCHEME);
  if (url.Err) return std::nullopt;
  std::optional<std::string> host = UrlPart(url.Value, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (const std::optional<std::string> zone = UrlPart(url.Value, CURLUPART_ZONEID)) {
    if (host->ends_with(']')) host->insert(host->size() - 1, "%25" + *zone);
  }
  int port = defaultPort;
  if (const std::optional<std::string> portText = UrlPart(url.Value, CURLUPART_PORT)) {
    const std::optional<int> parsed = parsePort(*portText);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::string out = scheme + "://";
  const std::optional<std::string> user = UrlPart(url.Value, CURLUPART_USER);
  const std::optional<std::string> password = UrlPart(url.Value, CURLUPART_PASSWORD);
  if (user || password) out += user.value_or("") + (password ? ":" + *password : "") + "@";
  return out + *host + ":" + std::to_string(port);
}

// The upper-case name wins; a value that is no usable proxy counts as unset.
std::optional<std::string> proxyFrom(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const std::optional<std::string> value = nonEmpty(env, name)) {
      if (std::optional<std::string> url = normalise(*value)) return url;
    }
  }
  return std::nullopt;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxyChoice SelectProxy(const Target& to, const EnvLookup& env) {
  const std::string lowerScheme = AsciiLowerCase(to.Scheme);
  if (lowerScheme != "http" && lowerScheme != "https") return {};
  Destination target;
  const std::string_view host = UnbracketedHost(to.Host);
  target.name = AsciiLowerCase(host);
  if (target.name.ends_with('.')) target.name.pop_back();
  if (const std::optional<IpAddress> address = ParseIpAddress(host))
    target.address = asV6(*address);
  target.port = to.Port;
  if (isLoopback(target)) return {};

  std::optional<std::string> url;
  if (lowerScheme == "https") url = proxyFrom(env, "HTTPS_PROXY", "https_proxy");
  const bool fromHttpVariable = !url;
  if (!url) url = proxyFrom(env, "HTTP_PROXY", "http_proxy");
  if (!url || bypassed(env, target)) return {};
  // Under CGI a request's Proxy header arrives as HTTP_PROXY, so a remote
  // client could pick our proxy; refuse rather than follow it.
  if (fromHttpVariable && nonEmpty(env, "REQUEST_METHOD")) {
    return {ProxyChoice::Kind::Refused, {}};
  }
  return {ProxyChoice::Kind::Proxy, std::move(*url)};
}

}  // namespace tolva
