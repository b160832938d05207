// tests/support/environment.h: environments that tests hand to the program's
// code instead of the process's own, so that no test reads the developer's
// proxy or trust settings unless that is what it tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tolva/proxy.h"

namespace testsupport {

// A lookup in `vars` alone.
inline tolva::EnvLookup EnvironmentOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An environment in which nothing is set.
inline tolva::EnvLookup NoEnvironment() { return EnvironmentOf({}); }

}  // namespace testsupport
