#include "tolva/config.h"

#include <new>
#include <optional>
#include <utility>

#include "kestin/kestin.h"
#include "tolva/ascii.h"

namespace tolva {
namespace {

// The record type a section's "type" names; none for one that tolva does not
// keep, which leaves the section out like a missing prefix does.
std::optional<RecordType> readType(const std::string& value) {
  if (value.empty() || EqualsIgnoringAsciiCase(value, "A")) return RecordType::A;
  if (EqualsIgnoringAsciiCase(value, "AAAA")) return RecordType::AAAA;
  return std::nullopt;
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

  for (const std::string& section : ini.GetNames(RecordSectionPattern)) {
    std::string domain = ini.GetString(section, "domain");
    std::string prefix = ini.GetString(section, "prefix");
    const std::string typeText = ini.GetString(section, "type");
    const std::optional<RecordType> type = readType(typeText);
    const bool taken = !domain.empty() && !prefix.empty() && type;
    if (observe) observe({section, domain, prefix, typeText, type, taken});
    if (!taken) continue;
    config.DomainList.push_back({std::move(domain), std::move(prefix), *type});
  }
  return config;
}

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
