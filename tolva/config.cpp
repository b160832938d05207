#include "tolva/config.h"

#include <new>
#include <optional>
#include <string>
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
  kestin::Kestin ini;
  if (ini.LoadFile(path)) return {};
  return ConfigFromDocument(ini);
}

}  // namespace

Config ConfigFromDocument(const kestin::Kestin& ini, const SectionObserver& observe) {
  Config config;
  const std::string id = ini.GetString(CommonSection, "id");
  const std::string token = ini.GetString(CommonSection, "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;
  config.OnChange = ini.GetString("common", "on_change");
  for (const IpFamily family : IpFamilies) {
    const char* key = Traits(family).InterfaceKey;
    std::string& name = config.Interfaces[family];
    name = ini.GetString(CommonSection, key);
    if (name.size() > MaxInterfaceName && config.Problem.empty()) {
      config.Problem = std::string(key) + " names \"" + name +
                       "\", longer than an interface name can be (" +
                       std::to_string(MaxInterfaceName) + " bytes)";
    }
  }

  for (const std::string& section : ini.GetNames(RecordSectionPattern)) {
    std::string domain = ini.GetString(section, "domain");
    std::string prefix = ini.GetString(section, "prefix");
    const std::string typeText = ini.GetString(section, "type");
    const std::optional<IpFamily> family = readType(typeText);
    const bool taken = !domain.empty() && !prefix.empty() && family;
    if (observe) observe({section, domain, prefix, typeText, family, taken});
    if (!taken) continue;
    config.DomainList.push_back({std::move(domain), std::move(prefix), *family});
  }
  return config;
}

bool Config::Empty() const { return LoginToken.empty() || DomainList.empty(); }

Error CheckConfig(const Config& config) {
  const std::string& program = config.OnChange;
  // A NUL would end the path early, and another program would run.
  if (!program.empty() && (program.front() != '/' || program.find('\0') != std::string::npos)) {
    return Error::Fail("on_change must be an absolute path, not \"" + program + "\"");
  }
  return {};
}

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
