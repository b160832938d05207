/*
 * Serves a fake DNSPod API from a LoopbackServer whose handler is answer. The handler maps the
 * request path to an operation and returns a scripted response if one matches the request's domain
 * or the empty-domain wildcard. Otherwise it lists or updates the records stored per domain.
 * AddRecord, Script and the handler share the records and scripts maps under one mutex, while
 * Calls reads the server's own recorded requests. Listings are built by splicing record objects
 * after the envelope of the shared list_ok.json data file.
 */
#include "tests/support/fake_dnspod.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/data_file.h"
#include "tests/support/form_field.h"

namespace testsupport {
namespace {

Response json(std::string body) {
  Response r;
  r.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.Body = std::move(body);
  return r;
}

std::optional<FakeDnspod::Op> operation(const std::string& target) {
  if (target == "/Record.List") return FakeDnspod::Op::List;
  if (target == "/Record.Ddns") return FakeDnspod::Op::Ddns;
  if (target == "/Record.Modify") return FakeDnspod::Op::Modify;
  return std::nullopt;
}

// The shared listing up to its "records" member, the last of its envelope.
std::string listingHead() {
  const std::string listing = DataFile("dnspod/list_ok.json");
  // rfind takes the last "records": key; when there is none, substr(0, npos) keeps the whole file
  // after the failure is reported.
  const size_t at = listing.rfind("\"records\":");
  if (at == std::string::npos) ADD_FAILURE() << "list_ok.json has no \"records\" member";
  return listing.substr(0, at);
}

}  // namespace

FakeDnspod::FakeDnspod() : server({}, [this](const Request& r) { return answer(r); }) {}

std::string FakeDnspod::AddRecord(const std::string& domain, const std::string& name,
                                  const std::string& value, const std::string& type,
                                  const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex);
  // One counter serves all domains, so the first two records added anywhere get "16894439" and
  // "16894440".
  std::string id = std::to_string(nextId++);
  records[domain].push_back({id, name, value, type, line});
  return id;
}

void FakeDnspod::Script(Op op, Response answer, const std::string& domain) {
  const std::lock_guard<std::mutex> lock(mutex);
  // Assignment replaces any earlier script for the same operation and domain.
  scripts[{op, domain}] = std::move(answer);
}

void FakeDnspod::Fail(const std::string& domain) {
  const Response banned = json(DataFile("dnspod/banned.json"));
  for (Op op : {Op::List, Op::Ddns, Op::Modify}) Script(op, banned, domain);
}

std::vector<std::string> FakeDnspod::Calls() const {
  std::vector<std::string> calls;
  for (const Request& r : server.Requests()) {
    const std::optional<Op> op = operation(r.Target);
    // A request without a domain field reads as "", so a bare List shows as "List " with a
    // trailing space.
    const std::string domain = DecodedFormField(r.Body, "domain", "");
    if (!op) {
      calls.push_back(r.Target);
    } else if (*op == Op::List) {
      calls.push_back("List " + domain);
    } else {
      calls.push_back((*op == Op::Ddns ? "Ddns " : "Modify ") + domain + " " +
                      DecodedFormField(r.Body, "sub_domain", "") + " " +
                      DecodedFormField(r.Body, "value", ""));
    }
  }
  return calls;
}

Response FakeDnspod::answer(const Request& request) {
  const std::optional<Op> op = operation(request.Target);
  if (!op) {
    Response r;
    r.Status = 404;
    r.Reason = "Not Found";
    r.Body = "no such operation";
    return r;
  }
  const std::string domain = DecodedFormField(request.Body, "domain", "");
  const std::lock_guard<std::mutex> lock(mutex);
  // The request's own domain is tried first, then "", which Script stores for any domain; a
  // request with no domain checks "" twice and so matches only the wildcard.
  for (const std::string& about : {domain, std::string()}) {
    const auto script = scripts.find({*op, about});
    if (script != scripts.end()) return script->second;
  }
  // list and update run while the lock is still held, which guards the records they read and
  // change.
  return *op == Op::List ? list(domain) : update(request);
}

Response FakeDnspod::list(const std::string& domain) const {
  const auto found = records.find(domain);
  if (found == records.end()) return json(DataFile("dnspod/domain_missing.json"));
  std::string body = listingHead() + "\"records\":[";
  for (const Record& r : found->second) {
    // A comma goes before every record but the first: right after "[" the last character is not
    // '}'.
    if (body.back() == '}') body += ",";
    body += R"({"id":")" + r.Id + R"(","ttl":"600","value":")" + r.Value +
            R"(","enabled":"1","status":"enabled","updated_on":"2024-05-06 10:11:12","name":")" +
            r.Name + R"(","line":")" + r.Line + R"(","line_id":"0","type":")" + r.Type +
            R"(","weight":null,"monitor_status":"","remark":"","use_aqb":"no","mx":"0"})";
  }
  return json(body + "]}");
}

// Only the record id is checked: what else the client sends, its own tests pin.
Response FakeDnspod::update(const Request& request) {
  const std::string id = DecodedFormField(request.Body, "record_id", "");
  const auto found = records.find(DecodedFormField(request.Body, "domain", ""));
  if (found == records.end()) return json(DataFile("dnspod/domain_missing.json"));
  for (Record& r : found->second) {
    if (r.Id != id) continue;
    // Only the matching record's value changes, so the next listing shows it while name, type and
    // line stay as added.
    r.Value = DecodedFormField(request.Body, "value", "");
    return json(DataFile(request.Target == "/Record.Ddns" ? "dnspod/ddns_ok.json"
                                                          : "dnspod/modify_ok.json"));
  }
  return json(DataFile("dnspod/record_missing.json"));
}

}  // namespace testsupport
