/*
 * Turns a configuration check, and when given a network check, into the final finding and exit
 * status, taking the first failing step in a fixed order.
 */
#include "tolva/check_verdict.h"

#include <string>

namespace tolva {

// The order matters: a load problem hides emptiness, emptiness hides CheckConfig's errors, and
// those hide the login result, so the message names the first reason tolva would stop; every error
// verdict exits 1, though its message quotes the status a real run would end with.
Verdict JudgeCheck(const ConfigCheck& config, const NetworkCheck* network) {
  const Config& c = config.Loaded;
  if (!c.Problem.empty()) {
    return {{Severity::Error, "tolva would not run with this file: " + c.Problem +
                                  "; it ends at once with status 2"},
            1};
  }
  if (c.Empty()) {
    const char* missing = c.LoginToken.empty() && c.DomainList.empty()
                              ? "no token and no usable record"
                          : c.LoginToken.empty() ? "no token"
                                                 : "no usable record";
    return {{Severity::Error, std::string("tolva would not run with this file: with ") + missing +
                                  " it ends at once, quietly, with status 0"},
            1};
  }
  if (const Error err = CheckConfig(c)) {
    return {{Severity::Error, "tolva would not run with this file: " + err.Message() +
                                  "; it ends at once with status 2"},
            1};
  }
  if (!config.CanLogIn) {
    return {{Severity::Error,
             "tolva would run with this file, but DNSPod would refuse every login with this "
             "token: fix it before tolva runs"},
            1};
  }
  // For example one record gives "1 record" and three give "3 records".
  const std::string count =
      std::to_string(c.DomainList.size()) + (c.DomainList.size() == 1 ? " record" : " records");
  if (!network) {
    return {{Severity::Ok, "tolva would run with this file and keep " + count +
                               " up to date (the network was not asked)"},
            0};
  }
  if (!network->AllUpdatable) {
    return {{Severity::Error, "tolva would run with this file, but not every one of its " + count +
                                  " could be updated: see the errors above"},
            1};
  }
  return {{Severity::Ok, "tolva would run with this file and update its " + count}, 0};
}

}  // namespace tolva
