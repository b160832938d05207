/*
 * Reports, as findings, what a configuration would meet on the network, without changing anything.
 * It first finds the public address of each IP family that some domain entry uses, read from the
 * configured interface or asked of that family's echo service. It then finds the stored record
 * each entry would re-point. Checker holds references to the configuration, the HTTP client, the
 * settings and the NetworkCheck it fills, so findings are appended in the order the steps run. Run
 * gathers every address before listing any domain, because each entry's verdict needs its family's
 * address.
 */
#include "tolva/network_check.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "kestin/trim.h"
#include "tolva/address.h"
#include "tolva/config_check.h"
#include "tolva/dnspod.h"
#include "tolva/interface_check.h"
#include "tolva/interface_reader.h"
#include "tolva/public_ip.h"

namespace tolva {
namespace {

const char* familyName(IpFamily family) { return family == IpFamily::V4 ? "IPv4" : "IPv6"; }

// True when at least one DomainList entry has that family; a family no entry uses is neither read
// nor asked for, so its echo URL may be empty.
bool needs(const Config& config, IpFamily family) {
  return std::any_of(config.DomainList.begin(), config.DomainList.end(),
                     [family](const DomainConfig& record) { return record.Family == family; });
}

// The public address of `family` as a cycle would take it, or none; the echo
// service's answer and the verdict on it go to `out`.
std::optional<std::string> lookUp(HttpClient& http, const std::string& url, IpFamily family,
                                  std::vector<Finding>& out) {
  const std::string head = std::string(familyName(family)) + " echo service " + url + ": ";
  const std::string records = std::string("the ") + RecordTypeName(family) + " records";
  // The lookup's own two steps, so that the answer can be shown.
  Result<std::string> body = http.Get(url, EchoBodyLimit, family);
  // A transport failure gives no address; the caller then counts every record of this family as
  // not updatable.
  if (body.Err) {
    out.push_back({Severity::Error, head + "no answer (" + body.Err.Message() + "): tolva would " +
                                        "leave " + records +
                                        " alone on every tick, without a word"});
    return std::nullopt;
  }
  // A view into body.Value, which outlives it here; it is only shown and classified, while
  // EchoAnswerAddress is given the whole body.
  const std::string_view answer = kestin::TrimSpace(body.Value);
  const Result<std::string> address = EchoAnswerAddress(body.Value, family);
  if (!address.Err) {
    out.push_back({Severity::Ok, head + "answered " + Shown(answer) + ", taken as the public " +
                                     familyName(family) + " address " + address.Value});
    // The A records' echo publishes what it saw; reached over IPv6, that is
    // an IPv6 address, which no A record can hold.
    if (family == IpFamily::V4 && address.Value.find(':') != std::string::npos) {
      // Comes after the Ok finding above, so the report shows the answer and then why it cannot
      // serve, as for "2400:cb00:2048::7" from the IPv4 echo.
      out.push_back({Severity::Error, head + "an IPv6 address for the A records, which DNSPod "
                                             "refuses as an A record's value: build tolva with "
                                             "an IPv4-only echo service"});
      return std::nullopt;
    }
    return address.Value;
  }
  std::string why;
  if (ParseIpAddress(answer)) {
    why =
        "an address, but not one an AAAA record of this machine may hold (global unicast, "
        "outside the documentation, 6to4 and other special ranges): this machine may have no "
        "public IPv6 address";
  } else {
    why =
        "not an IP address: tolva takes the answer, trimmed of white space, only when it is "
        "exactly one address";
  }
  out.push_back({Severity::Error, head + "answered " + Shown(answer) + ", " + why +
                                      "; tolva would leave " + records + " alone, without a word"});
  return std::nullopt;
}

// What an answer's code other than "1" means, where DNSPod documents it.
std::string codeMeaning(const std::string& code) {
  // Any other code gets no explanation, and the refusal shows only its code and message.
  if (code == "6") return ": the domain is not in this account, or its name is wrong";
  if (code == "7") return ": this account does not own the domain, or may not change it";
  if (code == "-15") return ": the domain is banned at DNSPod";
  return "";
}

// Takes a configuration through both phases of a check; one Checker serves one Run, since refused
// is never reset.
class Checker {
 public:
  Checker(const Config& config, HttpClient& http, const NetworkCheckSettings& settings,
          NetworkCheck& check)
      : config(config), http(http), settings(settings), check(check) {}

  void Run() {
    // Gets an entry only for families some record uses, so the later lookup by entry.Family always
    // finds an existing one.
    std::map<IpFamily, std::optional<std::string>> addresses;
    for (const IpFamily family : IpFamilies) {
      if (!needs(config, family)) continue;
      if (const std::string& name = config.Interfaces[family]; !name.empty()) {
        // The address comes from the interface, as the daemon reads it; no echo is asked.
        addresses[family] =
            CheckInterface(name, family, ReadInterface(name, family), check.Findings);
        continue;
      }
      const std::string& url = family == IpFamily::V4 ? settings.EchoUrl : settings.Ipv6EchoUrl;
      addresses[family] = lookUp(http, url, family, check.Findings);
    }
    // With an empty DomainList the map is empty and nothing is listed, so the check ends updatable
    // with no findings.
    bool all = std::all_of(addresses.begin(), addresses.end(),
                           [](const auto& entry) { return entry.second.has_value(); });

    // Domains are listed even when no address is known, so the findings still show what each
    // record holds.
    DNSPod client(http, config.LoginToken, settings.ApiBase);
    std::vector<std::string> listed;
    for (const DomainConfig& record : config.DomainList) {
      // Each domain is listed once, at its first entry; later entries of the same domain reuse
      // that listing.
      if (std::find(listed.begin(), listed.end(), record.Domain) != listed.end()) continue;
      listed.push_back(record.Domain);
      const std::optional<StoredRecords> records = list(client, record.Domain);
      if (!records) {
        all = false;
        // After a refused login no other domain is listed; any other failure only skips this
        // domain's entries.
        if (refused) break;
        continue;
      }
      for (const DomainConfig& entry : config.DomainList) {
        if (entry.Domain != record.Domain) continue;
        // checkRecord comes before the && so that every entry is reported even after one has
        // failed; "all && checkRecord(...)" would skip the rest without a finding.
        all = checkRecord(entry, *records, addresses[entry.Family]) && all;
      }
    }
    check.AllUpdatable = all;
  }

 private:
  // The domain's A and AAAA records, or none when it cannot be listed.
  std::optional<StoredRecords> list(DNSPod& client, const std::string& domain) {
    const std::string head = "DNSPod, listing " + domain + ": ";
    Result<RecordList> answer = client.ListRecords(domain);
    if (answer.Err) {
      fail(head + "no answer (" + answer.Err.Message() + ")");
      return std::nullopt;
    }
    const ApiStatus& status = answer.Value.Status;
    if (status.Code == "-1") {
      // Set before the findings are pushed, so Run's loop stops at this domain.
      refused = true;
      fail(head + "the login was refused (code -1, " + Shown(status.Message) +
           "): the id and the token do not go together, or the token was revoked");
      fail(
          "DNSPod bans an account's API login for an hour after more than 30 failed logins "
          "within 5 minutes, and tolva would fail a login for every record on every tick: fix "
          "the id and token (a new token from the DNSPod console) before tolva runs, and stop "
          "it if it does (systemctl stop tolva); nothing more was asked");
      return std::nullopt;
    }
    // DNSPod answers a domain without records with code 10 rather than an
    // empty list.
    if (status.Code == "10") return StoredRecords{};
    if (status.Code != "1") {
      fail(head + "refused (code " + Shown(status.Code) + ", " + Shown(status.Message) + ")" +
           codeMeaning(status.Code));
      return std::nullopt;
    }
    return KeepAddressRecords(answer.Value.Records);
  }

  // Whether tolva could point `entry`'s record at `address`.
  bool checkRecord(const DomainConfig& entry, const StoredRecords& records,
                   const std::optional<std::string>& address) {
    const std::string head =
        RecordName(entry.Prefix, entry.Domain) + " " + RecordTypeName(entry.Family) + ": ";
    const ListedRecord* chosen = ChooseRecord(records, entry.Prefix, entry.Family);
    if (!chosen) {
      fail(head + "no " + RecordTypeName(entry.Family) + " record named " + Shown(entry.Prefix) +
           " in " + entry.Domain + ": tolva re-points records, it never creates one; add it in " +
           "the DNSPod console");
      return false;
    }
    const std::string holds = "record " + chosen->Id + " holds " + Shown(chosen->Value);
    // Ok rather than an error: the record exists, and the missing address was already reported by
    // its lookup; the entry still counts as not updatable.
    if (!address) {
      check.Findings.push_back(
          {Severity::Ok, head + holds + "; without the public address it would not be updated"});
      return false;
    }
    if (HoldsAddress(*chosen, *address)) {
      check.Findings.push_back({Severity::Ok, head + holds + " already: nothing to update"});
    } else {
      check.Findings.push_back(
          {Severity::Ok, head + holds + ": tolva would point it at " + *address});
    }
    return true;
  }

  void fail(std::string text) { check.Findings.push_back({Severity::Error, std::move(text)}); }

  const Config& config;
  HttpClient& http;
  const NetworkCheckSettings& settings;
  NetworkCheck& check;
  bool refused = false;  // a login was refused: nothing more is asked
};

}  // namespace

NetworkCheck CheckNetwork(const Config& config, HttpClient& http,
                          const NetworkCheckSettings& settings) {
  NetworkCheck check;
  try {
    // A bad_alloc anywhere in Run keeps the findings gathered so far and appends one error;
    // AllUpdatable is set false because Run may have ended before assigning it.
    Checker(config, http, settings, check).Run();
  } catch (const std::bad_alloc&) {
    check.AllUpdatable = false;
    check.Findings.push_back({Severity::Error, "network: out of memory"});
  }
  return check;
}

}  // namespace tolva
