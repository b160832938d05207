// tolva/interface_reader.h: what the kernel says about one interface now:
// whether it exists and is up, and its addresses of one family.
// Each call asks over a routing netlink socket of its own, opened and closed
// within the call, and ends within ReadLimit; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "tolva/address_choice.h"
#include "tolva/error.h"

namespace tolva {

// The kernel answers at once; a call never waits longer than this for it.
inline constexpr std::chrono::seconds ReadLimit{2};

// The interface `name` and its addresses of `family`; an
// interface that does not exist is no failure (Found false). Fails when the
// socket cannot be had or the kernel's answer cannot be read.
Result<InterfaceState> ReadInterface(std::string_view name, IpFamily family);

}  // namespace tolva
