#include "tolva/config.h"

#include <new>
#include <optional>
#include <utility>

#include "kestin/kestin.h"
#include "tolva/ascii.h"

namespace tolva {
namespace {

// The family whose record type a section's "type" names, in any letter case;
// none for one that tolva does not keep, which leaves the section out like a
// missing prefix does.
std::optional<IpFamily> readType(const std::string& value) {
  if (value.empty()) return IpFamily::V4;
  std::string upper = value;
  for (char& c : upper) c = AsciiUpper(c);
  return FamilyOfRecordType(upper);
}

Config readConfig(const std::string& path) {
  Config config;
  kestin::Kestin ini;
  if (ini.LoadFile(path)) return config;

  const std::string id = ini.GetString("common", "id");
  const std::string token = ini.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  for (const std::string& section : ini.GetNames("^domain<.+>$")) {
    std::string domain = ini.GetString(section, "domain");
    std::string prefix = ini.GetString(section, "prefix");
    const std::optional<IpFamily> type = readType(ini.GetString(section, "type"));
    if (domain.empty() || prefix.empty() || !type) continue;
    config.DomainList.push_back({std::move(domain), std::move(prefix), *type});
  }
  return config;
}

}  // namespace

bool Config::Empty() const { return LoginToken.empty() || DomainList.empty(); }

Config GetIniConfig(const std::string& path) {
  // A file that cannot be read, also one too large for the memory at hand, is
  // reported by the Config being empty, nothing else.
  try {
    return readConfig(path);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace tolva
