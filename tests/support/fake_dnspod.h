// tests/support/fake_dnspod.h: a fake of the DNSPod API on loopback, for the
// unit tests of the client and of the cycle.
// It answers Record.List, Record.Ddns and Record.Modify at Base(). From its
// state: the records a test added, listed in the service's shape (the envelope
// of tests/data/dnspod/list_ok.json, which names its own domain whatever the
// domain listed), and an update that changes the stored value, so that the next
// listing shows it. An update is checked by its record id alone; a domain
// without records answers as a wrong domain does (code 6), an unknown id as a
// wrong id (code 8). A test can script any operation's answer instead, for one
// domain or for all, and can make a domain fail. Every request is recorded.
// Other paths answer 404. All calls are thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace testsupport {

class FakeDnspod {
 public:
  enum class Op { List, Ddns, Modify };

  FakeDnspod();

  // The API base: "http://127.0.0.1:PORT/".
  std::string Base() const { return server.Url("/"); }

  // Adds a record to `domain`'s listing, after those added before; its id, a
  // text counting up from 16894439. The texts go into the JSON as they are, so
  // they hold no quote and no backslash.
  std::string AddRecord(const std::string& domain, const std::string& name,
                        const std::string& value, const std::string& type = "A",
                        const std::string& line = "默认");

  // From now on `op` about `domain` ("": about any domain) answers `answer`;
  // a script for the request's own domain comes before one for any domain.
  void Script(Op op, Response answer, const std::string& domain = "");
  // Every operation about `domain` answers as for a banned domain (code -15).
  void Fail(const std::string& domain);

  // Every request so far, in arrival order.
  std::vector<Request> Requests() const { return server.Requests(); }
  // The same requests in words: "List domain", or "Ddns" or "Modify", then
  // domain, sub_domain and value with their escapes undone, space-separated;
  // any other path as it is.
  std::vector<std::string> Calls() const;

 private:
  struct Record {
    std::string Id, Name, Value, Type, Line;
  };
  Response answer(const Request& request);
  Response list(const std::string& domain) const;
  Response update(const Request& request);

  mutable std::mutex mutex;                                // guards everything below but the server
  std::map<std::string, std::vector<Record>> records;      // by domain, in listing order
  std::map<std::pair<Op, std::string>, Response> scripts;  // by operation and domain
  long nextId = 16894439;
  LoopbackServer server;  // last: its threads call answer()
};

}  // namespace testsupport
