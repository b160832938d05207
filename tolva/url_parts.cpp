/*
 * Reads an address through libcurl's parser into a Target (scheme, host with brackets removed, and
 * numeric port), refusing any scheme but http and https.
 */
#include "tolva/url_parts.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "tolva/address.h"
#include "tolva/curl_url.h"

namespace tolva {

Result<Target> ParseTarget(const std::string& url) {
  const Result<CurlUrl> u = ParseCurlUrl(url);
  if (u.Err) return {{}, u.Err};
  const std::optional<std::string> scheme = UrlPart(u.Value, CURLUPART_SCHEME);
  const std::optional<std::string> host = UrlPart(u.Value, CURLUPART_HOST);
  // CURLU_DEFAULT_PORT makes libcurl fill in the scheme's own port, such as 443 for https, when
  // the address names none.
  const std::optional<std::string> port = UrlPart(u.Value, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {{}, Error::Fail("malformed address")};
  if (*scheme != "http" && *scheme != "https") {
    return {{}, Error::Fail("unsupported scheme " + *scheme)};
  }
  Target target{*scheme, std::string(UnbracketedHost(*host)), 0};
  const std::string_view digits(*port);
  // Fails when the text does not start with digits or the number does not fit the port's type.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), target.Port).ec !=
      std::errc()) {
    return {{}, Error::Fail("malformed address")};
  }
  return {std::move(target), {}};
}

}  // namespace tolva
