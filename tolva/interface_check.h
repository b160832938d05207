// tolva/interface_check.h: what the configuration check says of the interface
// that a family's records follow: each of its addresses of the family, and
// which one tolva would publish, or why none. It judges with the daemon's own
// choice, so that the check and the daemon cannot disagree. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/address_choice.h"
#include "tolva/error.h"
#include "tolva/finding.h"
#include "tolva/ip_family.h"

namespace tolva {

// The address tolva would publish for `family` off the interface `name`,
// given what ReadInterface said of it (`read`), or none; the findings go to
// `out`: one for each address of the family (with the reason when it is
// refused), then the chosen one (ok) or why there is none (error, with the
// line tolva logs for it).
std::optional<std::string> CheckInterface(std::string_view name, IpFamily family,
                                          const Result<InterfaceState>& read,
                                          std::vector<Finding>& out);

}  // namespace tolva
