// tolva/url_parts.h: the parts of an address that the HTTP layer decides by;
// used by the HTTP layer alone. Safe from any thread.
#pragma once

#include <string>

#include "tolva/error.h"
#include "tolva/proxy.h"

namespace tolva {

// The scheme, host (without brackets) and port (the scheme's default when the
// address names none) of `url`, as libcurl reads it. Fails with "malformed
// address" for what libcurl cannot read, "unsupported scheme <scheme>" for
// schemes other than http and https, and "out of memory".
Result<Target> ParseTarget(const std::string& url);

}  // namespace tolva
