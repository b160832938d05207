/*
 * Explains in plain findings what tolva would make of a configuration file. checkFile loads the
 * file with kestin and stops at one Error finding if that fails. Otherwise checkDocument builds
 * the Config through ConfigFromDocument, using an observer to collect each record section. It then
 * checks the token and walks every section name, judging it as the implicit section, [common], a
 * record section or an unknown one. A single Report appends Ok, Warning and Error findings to the
 * ConfigCheck, so findings keep the order in which the checks run.
 */
#include "tolva/config_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "kestin/kestin.h"
#include "kestin/trim.h"
#include "kestin/utf8.h"
#include "tolva/ascii.h"
#include "tolva/cmdline.h"

namespace tolva {
namespace {

// The section name this code looks up for keys that stand before any section header. checkDocument
// takes a document whose only name is this one, holding no keys, as having no settings.
constexpr char implicitSection[] = "BuiltCommon";

// The example's token, which the documentation shows: it looks real, and a
// file that still holds it has not been filled in.
constexpr char exampleId[] = "123456";
// checkToken fails only when the id and the token both equal the example's; either one alone
// passes.
constexpr char exampleToken[] = "0123456789abcdef0123456789abcdef";

// Appends findings to a vector owned by the caller, which must outlive the Report. Call order is
// finding order.
class Report {
 public:
  explicit Report(std::vector<Finding>& out) : out(out) {}
  void Ok(std::string text) { out.push_back({Severity::Ok, std::move(text)}); }
  void Warn(std::string text) { out.push_back({Severity::Warning, std::move(text)}); }
  void Fail(std::string text) { out.push_back({Severity::Error, std::move(text)}); }

 private:
  std::vector<Finding>& out;
};

// Why the file could not be loaded, in words.
std::string loadFailure(const std::error_code& err) {
  // Turns the errno value in LoadFile's error code into a reason; any value not listed falls back
  // to the error code's own message.
  switch (err.value()) {
    case ENOENT:
      return "no such file";
    case EISDIR:
      return "a directory, not a file";
    case EINVAL:
      return "not a regular file (a device or a pipe, say)";
    case EACCES:
    case EPERM:
      return "not readable by this user (the file is root's: run the check as root)";
    case EFBIG:
      return "larger than 16 MiB, which no configuration is: not read";
    case ENOMEM:
      return "too large for the memory at hand";
    default:
      return err.message();
  }
}

// Whether the file starts with a UTF-8 byte-order mark, which is no white
// space: the first line keeps it and is not read as what it looks like.
bool startsWithByteOrderMark(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. If the open fails, no
  // byte-order-mark warning is given.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[3] = {};
  ssize_t n = 0;
  // Retries a read that a signal interrupted. A read that returns fewer than three bytes counts as
  // no mark.
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 3 && std::string_view(head, 3) == "\xEF\xBB\xBF";
}

// All three count, since a stray quote of any kind at either end of a value is reported.
bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// What in a value looks like a slip of the pen rather than what was meant;
// empty when nothing does. Each is a reason that reads after a comma.
std::optional<std::string> valueMistake(std::string_view value) {
  // Starts at 1 because the '#' or ';' must follow a space or tab. For "4711 ; mine", i=5 finds
  // ';' after ' ' and reports it.
  for (size_t i = 1; i < value.size(); ++i) {
    const bool spaceBefore = value[i - 1] == ' ' || value[i - 1] == '\t';
    if (spaceBefore && (value[i] == '#' || value[i] == ';')) {
      return std::string("with a \"") + value[i] +
             "\" after a space: a comment only starts a line, so this one is part of the value";
    }
  }
  // The comment-marker check above runs first, so a value with both faults reports only the
  // comment marker.
  if (!value.empty() && (isQuote(value.front()) || isQuote(value.back()))) {
    return "with a quote left in: quotes are taken off only when the same one opens and closes "
           "the value";
  }
  std::string_view rest = value;
  // Walks the value one UTF-8 code point at a time; a byte that does not decode (n == 0) is
  // skipped alone. Any white-space code point gives the reason.
  while (!rest.empty()) {
    char32_t c = 0;
    const size_t n = kestin::DecodeUtf8(rest, c);
    if (n == 0) {
      rest.remove_prefix(1);
      continue;
    }
    if (kestin::IsWhiteSpace(c)) return "with white space inside";
    rest.remove_prefix(n);
  }
  return std::nullopt;
}

// Empty text is not digits, so an empty id never counts as a number here.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

// Exactly 32 characters of 0-9 and lower-case a-f; an upper-case token fails the shape and gets
// only a warning.
bool isTokenShape(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return IsAsciiDigit(c) || (c >= 'a' && c <= 'f');
         });
}

// Joins keys as prose: {"a"} gives "a", {"a","b"} gives "a and b", {"a","b","c"} gives "a, b and
// c".
std::string keyList(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
    out += keys[i];
  }
  return out;
}

// Keys of `section` that tolva does not read, each a warning; a key that
// differs from a known one only in letter case says so.
void unknownKeys(const kestin::Kestin& ini, const std::string& section,
                 const std::vector<std::string>& known, Report& report) {
  // Each key of the section not in `known` warns once. The case-insensitive match below adds a
  // hint, so "Token" in [common] gets "write token".
  for (const std::string& key : ini.GetNameKeys(section, "")) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string text = "[" + section + "]: " + Shown(key) +
                       " is no key that tolva reads (it reads " + keyList(known) +
                       "), so it has no effect";
    for (const std::string& k : known) {
      if (EqualsIgnoringAsciiCase(k, key)) text += "; keys are case-sensitive: write " + k;
    }
    report.Warn(std::move(text));
  }
}

// The token's id and secret. Returns whether a login with them is worth
// trying. The secret itself is never shown.
bool checkToken(const kestin::Kestin& ini, const std::vector<std::string>& names, Report& report) {
  // Without [common], the checks below add hints for a section that differs only in letter case
  // and for a token read before any header.
  const bool hasCommon = std::find(names.begin(), names.end(), CommonSection) != names.end();
  if (!hasCommon) {
    std::string text = "no [common] section: tolva has no API token and would end at once";
    for (const std::string& name : names) {
      if (name != CommonSection && EqualsIgnoringAsciiCase(name, CommonSection)) {
        text += "; [" + name + "] is another section, as names are case-sensitive";
      }
    }
    const std::vector<std::string> early = ini.GetNameKeys(implicitSection, "");
    if (std::find(early.begin(), early.end(), "token") != early.end()) {
      text += "; the token stands before any section header, where it is not read";
    }
    report.Fail(std::move(text));
    return false;
  }

  const std::string id = ini.GetString(CommonSection, "id");
  const std::string token = ini.GetString(CommonSection, "token");
  // An id problem still lets the token be checked, so both faults are reported; only an empty
  // token returns at once.
  bool usable = true;
  if (id.empty()) {
    report.Fail("[common]: no id: the API token's ID, a number from the DNSPod console");
    usable = false;
  } else if (allDigits(id)) {
    report.Ok("[common]: id " + id);
  } else {
    const std::optional<std::string> mistake = valueMistake(id);
    report.Fail("[common]: id " + Shown(id) + " is not a number, as DNSPod's token IDs are" +
                (mistake ? ", " + *mistake : ""));
    usable = false;
  }

  if (token.empty()) {
    report.Fail("[common]: no token: the API token's secret text, from the DNSPod console");
    return false;
  }
  // Counts bytes: a 32-character token followed by " # from the console" gives 51.
  const std::string length = std::to_string(token.size()) + " characters";
  // A value mistake comes before the example check, and both come before the shape check. A token
  // of the wrong shape only warns and leaves usable as it was.
  if (const std::optional<std::string> mistake = valueMistake(token)) {
    report.Fail("[common]: token of " + length + ", " + *mistake +
                ": DNSPod would refuse every login with it");
    usable = false;
  } else if (id == exampleId && token == exampleToken) {
    report.Fail("[common]: id and token are the example's, not a token of yours");
    usable = false;
  } else if (isTokenShape(token)) {
    report.Ok("[common]: token of 32 hexadecimal characters, as DNSPod issues them");
  } else {
    report.Warn("[common]: token of " + length +
                ", not the 32 hexadecimal characters (0-9, a-f) that DNSPod issues: check that "
                "it was copied whole");
  }
  return usable;
}

// `seen` maps each taken (domain, prefix, family) to the first section that named it, so a later
// duplicate names that section.
void checkRecordSection(const RecordSection& section,
                        std::map<std::tuple<std::string, std::string, IpFamily>, std::string>& seen,
                        Report& report) {
  const std::string head = "[" + section.Name + "]: ";
  // Checks domain and prefix through pointers, so their mistakes are warned about even when the
  // section is left out.
  for (const auto& [key, value] :
       {std::pair{"domain", &section.Domain}, std::pair{"prefix", &section.Prefix}}) {
    if (const std::optional<std::string> mistake = valueMistake(*value)) {
      report.Warn(head + key + " " + Shown(*value) + ", " + *mistake);
    }
  }
  if (!section.Taken) {
    std::string why;
    // Builds one reason from the missing keys and then the type. No domain with type MX gives "no
    // domain, and type "MX": ...".
    if (section.Domain.empty() && section.Prefix.empty()) {
      why = "no domain and no prefix";
    } else if (section.Domain.empty()) {
      why = "no domain";
    } else if (section.Prefix.empty()) {
      why = "no prefix (the record's name within the domain; @ for the domain itself)";
    }
    if (!section.Family) {
      if (!why.empty()) why += ", and ";
      why += "type " + Shown(section.TypeText) + ": tolva keeps A and AAAA records only";
    }
    report.Warn(head + "left out: " + why);
    return;
  }
  const IpFamily family = *section.Family;
  report.Ok(head + RecordTypeName(family) + " record " +
            RecordName(section.Prefix, section.Domain) + ", kept at the public " +
            (family == IpFamily::V4 ? "IPv4" : "IPv6") + " address");
  // Prefix "home.Example.com" with domain "example.com": the suffix ".example.com" is 12 bytes,
  // the prefix 16, and the last 12 match ignoring case, so it warns.
  const std::string suffix = "." + section.Domain;
  if (section.Prefix.size() > suffix.size() &&
      EqualsIgnoringAsciiCase(
          std::string_view(section.Prefix).substr(section.Prefix.size() - suffix.size()), suffix)) {
    report.Warn(head + "prefix " + Shown(section.Prefix) + " ends with the domain: the record " +
                "would be " + RecordName(section.Prefix, section.Domain) +
                "; the prefix is the part before the domain");
  }
  // emplace keeps the first entry. The key compares exact strings, so letter case makes two
  // records differ here.
  const auto [first, isNew] =
      seen.emplace(std::tuple{section.Domain, section.Prefix, family}, section.Name);
  if (!isNew) {
    report.Warn(head + "the same record as [" + first->second +
                "]: tolva would update it twice on every change");
  }
}

// A name equal to "common" apart from case gets the case hint in place of the record-keys hint.
void checkOtherSection(const kestin::Kestin& ini, const std::string& name, Report& report) {
  std::string text = "[" + name + "] is not read: tolva reads [common] and sections named " +
                     "domain<label>, such as [domain<home>]";
  const std::vector<std::string> keys = ini.GetNameKeys(name, "");
  const bool recordLike = std::find(keys.begin(), keys.end(), "domain") != keys.end() ||
                          std::find(keys.begin(), keys.end(), "prefix") != keys.end();
  if (EqualsIgnoringAsciiCase(name, CommonSection)) {
    text += "; names are case-sensitive: [common]";
  } else if (recordLike) {
    text += "; this one holds a record's keys, so its record is left out";
  }
  report.Warn(std::move(text));
}

void checkDocument(const kestin::Kestin& ini, const std::string& path, ConfigCheck& check) {
  Report report(check.Findings);
  const std::vector<std::string> names = ini.GetNames("");
  const std::vector<std::string> early = ini.GetNameKeys(implicitSection, "");
  // Only the implicit section, and it holds no keys: the check returns early, so Loaded stays a
  // default Config, which is Empty.
  if (names.size() == 1 && early.empty()) {
    report.Fail("configuration " + QuoteText(path) +
                ": holds no settings (it is empty, or only comments)");
    return;
  }
  report.Ok("configuration " + QuoteText(path) + ": read");
  if (startsWithByteOrderMark(path)) {
    report.Warn(
        "the file starts with a UTF-8 byte-order mark, which is no white space: its first "
        "line is not read as it looks (save it as UTF-8 without the mark)");
  }

  // Keyed by section name, so the walk over names below can find what the loader made of each
  // record section.
  std::map<std::string, RecordSection> records;
  check.Loaded = ConfigFromDocument(
      ini, [&records](const RecordSection& section) { records.emplace(section.Name, section); });
  check.CanLogIn = checkToken(ini, names, report);

  std::map<std::tuple<std::string, std::string, IpFamily>, std::string> seen;
  // Findings for sections follow the order GetNames gives; a record section is both judged and
  // checked for unknown keys.
  for (const std::string& name : names) {
    if (name == implicitSection) {
      if (!early.empty()) {
        report.Warn(keyList(early) + (early.size() == 1 ? " stands" : " stand") +
                    " before any section header, where nothing is read");
      }
    } else if (name == CommonSection) {
      unknownKeys(ini, name, CommonKeys, report);
    } else if (const auto it = records.find(name); it != records.end()) {
      checkRecordSection(it->second, seen, report);
      unknownKeys(ini, name, RecordKeys, report);
    } else {
      checkOtherSection(ini, name, report);
    }
  }
  // Only sections the loader saw as record sections count here; a misspelt one such as
  // [domian<home>] does not.
  if (records.empty()) report.Fail("no record section: tolva has nothing to keep up to date");
}

// A load failure gives exactly one Error finding and a default Config.
ConfigCheck checkFile(const std::string& path) {
  ConfigCheck check;
  kestin::Kestin ini;
  if (const std::error_code err = ini.LoadFile(path)) {
    Report(check.Findings).Fail("configuration " + QuoteText(path) + ": " + loadFailure(err));
    return check;
  }
  checkDocument(ini, path, check);
  return check;
}

}  // namespace

// Prefix "home" with domain "example.com" gives "home.example.com"; "@" gives "example.com".
std::string RecordName(std::string_view prefix, std::string_view domain) {
  if (prefix == "@") return std::string(domain);
  return std::string(prefix) + "." + std::string(domain);
}

// Longer text keeps its first 64 bytes and gets "..." after the closing quote.
std::string Shown(std::string_view text) {
  constexpr size_t most = 64;
  if (text.size() <= most) return QuoteText(text);
  return QuoteText(text.substr(0, most)) + "...";
}

// On bad_alloc, a fresh ConfigCheck with the single Error finding below replaces all earlier
// findings and the loaded Config.
ConfigCheck CheckConfigFile(const std::string& path) {
  try {
    return checkFile(path);
  } catch (const std::bad_alloc&) {
    ConfigCheck check;
    check.Findings.push_back({Severity::Error, "configuration: too large for the memory at hand"});
    return check;
  }
}

}  // namespace tolva
