// tolva/network_check.h: what tolva would meet on the network with a
// configuration, said in plain words, without changing anything at DNSPod.
// CheckNetwork asks each echo service that the configuration needs for the
// public address, or reads the interface a family follows, as a cycle would,
// and lists each configured domain once
// (Record.List, which only reads) to find the record each section would
// update. It never sends an update. After a refused login it lists nothing
// more, since every further try would count toward DNSPod's ban. It never
// shows the token. Safe from any thread, as the HttpClient is.
#pragma once

#include <string>

#include "tolva/config.h"
#include "tolva/finding.h"
#include "tolva/http.h"

namespace tolva {

struct NetworkCheckSettings {
  std::string EchoUrl;      // the IPv4 echo service
  std::string Ipv6EchoUrl;  // the IPv6 echo service
  std::string ApiBase;      // the DNSPod API, ending in "/"
};

struct NetworkCheck {
  // Every record was found, and the address of its family is known: tolva
  // would point each at it (or each holds it already).
  bool AllUpdatable = false;
  std::vector<Finding> Findings;  // the addresses, then each domain's records
};

// Checks what `config`, a usable configuration, meets on the network.
NetworkCheck CheckNetwork(const Config& config, HttpClient& http,
                          const NetworkCheckSettings& settings);

}  // namespace tolva
