// bench/bench_net.cpp: the benchmarks' fake network in a child process.
#include "bench/bench_net.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace bench {
namespace {

using testsupport::Request;
using testsupport::Response;

constexpr int childLifetimeMs = 2 * 3600 * 1000;  // a forgotten child ends by itself
// How long Ask waits for the child's one-line reply before it returns empty.
constexpr int answerWaitMs = 5000;

// Reads one line (without its end) from `fd` within `waitMs`; false on EOF or time-out.
bool readLine(int fd, std::string& line, int waitMs) {
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // A line is capped at 4096 bytes, and a longer one reads as failure; the time left is recomputed
  // on each pass, so the whole line shares one deadline rather than each byte getting a fresh
  // wait.
  for (int i = 0; i < 4096; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    // One byte per read, so nothing past the newline is consumed; the next reply on the same
    // socket stays unread for the next call.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  // At most 64 writes; a write that fails or writes nothing ends the loop, leaving the rest
  // unsent.
  for (int i = 0; i < 64 && done < text.size(); ++i) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One flat record object in which only id, name, type and value vary; the other fields are fixed
// text.
std::string record(const char* id, const char* name, const char* type, const char* value) {
  return std::string(R"({"id":")") + id + R"(","ttl":"600","value":")" + value +
         R"(","enabled":"1","status":"enable","updated_on":"2026-12-16 08:00:00","name":")" + name +
         R"(","line":"\u9ed8\u8ba4","line_id":"0","type":")" + type +
         R"(","weight":null,"monitor_status":"","remark":"","use_aqb":"no","mx":"0"})";
}

}  // namespace

const std::string ListAnswer =
    R"({"status":{"code":"1","message":"Action completed successful","created_at":)"
    R"("2026-12-16 08:00:00"},"domain":{"id":"82845219","name":"example.com","grade":)"
    R"("DP_Free","ttl":600,"dnspod_ns":["ns1.example.net","ns2.example.net"]},"info":)"
    R"({"sub_domains":"3","record_total":"3","records_num":"3"},"records":[)" +
    record("16894439", "@", "MX", "mx.example.com.") + "," +
    record("16894440", "www", "A", "10.0.0.1") + "," +
    record("16894441", "www", "AAAA", "2001:db8::1") + "]}";

const std::string UpdateAnswer =
    R"({"status":{"code":"1","message":"Action completed successful","created_at":)"
    R"("2026-12-16 08:00:00"},"record":{"id":16894440,"name":"www","value":"198.51.100.1"}})";

namespace {

// The server's side: answers by path, counts lookups per echo path.
class Fakes {
 public:
  // Chooses the answer by method and target; any other pair gets a 404.
  Response Answer(const Request& r) {
    Response out;
    // The gzip flag is set only on the two POST answers; the echo answers are always plain.
    const bool gzip = r.Header("Accept-Encoding").find("gzip") != std::string::npos;
    if (r.Method == "GET" && (r.Target == "/ip" || r.Target == "/ip/slow")) {
      out.Body = "192.0.2.7\n";
      if (r.Target == "/ip/slow") out.HeadDelay = std::chrono::milliseconds(200);
    } else if (r.Method == "GET" && r.Target.rfind("/ip/every/", 0) == 0) {
      // Reads K from the text after the ten characters of "/ip/every/"; the max with 1 turns a
      // zero, negative or non-numeric K into 1.
      const long every = std::max(1L, std::atol(r.Target.c_str() + 10));
      long n;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted per full target, so each K keeps its own count; the post-increment gives the
        // first lookup n = 0.
        n = lookups[r.Target]++;
      }
      out.Body = "198.51.100." + std::to_string((n / every) % 2 + 1) + "\n";
    } else if (r.Method == "POST" && r.Target == "/Record.List") {
      out.Body = ListAnswer, out.Gzip = gzip;
    } else if (r.Method == "POST" && r.Target == "/Record.Ddns") {
      out.Body = UpdateAnswer, out.Gzip = gzip;
    } else {
      out.Status = 404, out.Reason = "Not Found", out.Body = "no such thing\n";
    }
    ++answered;
    return out;
  }
  // Counts every answer, 404s included; atomic because Serve's reply reads it while the server
  // answers.
  std::atomic<long> answered{0};

 private:
  std::mutex mutex;  // guards lookups
  std::map<std::string, long> lookups;
};

// Serves until the parent closes `control` (or a lifetime passes); the
// server's threads are all joined before the child ends.
int serveChild(int control, const std::string& dir) {
  testsupport::TestCa ca;
  const std::string caFile = ca.WriteCertFile(dir);
  Fakes fakes;
  testsupport::LoopbackServer server({.Tls = true, .Ca = &ca},
                                     [&fakes](const Request& r) { return fakes.Answer(r); });
  // A server start failure takes precedence over a missing CA file; an empty string means the
  // child is ready.
  const std::string error = server.StartError() ? server.StartError().Message()
                            : caFile.empty()    ? "cannot write the CA file"
                                                : "";
  // Only 's' is understood, answered as "handshakes connections requests", for example "3 3 120";
  // any other command gets "?".
  return BenchNet::Serve(control, error, server.Port(), caFile, [&](char command) {
    if (command != 's') return std::string("?");
    return std::to_string(server.TlsHandshakes()) + " " + std::to_string(server.Connections()) +
           " " + std::to_string(fakes.answered.load());
  });
}

}  // namespace

BenchNet::BenchNet() : BenchNet(serveChild) {}

BenchNet::BenchNet(const ChildMain& serve) {
  char dirTemplate[] = "/tmp/tolva-bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    error = "cannot make a temporary directory";
    return;
  }
  dir = dirTemplate;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "cannot make a socket pair";
    return;
  }
  // Flushes stdio before the fork, so output still buffered in the parent is not written a second
  // time by the child.
  std::fflush(nullptr);
  child = fork();
  if (child < 0) {
    error = "cannot fork";
    close(pair[0]);
    close(pair[1]);
    return;
  }
  if (child == 0) {
    close(pair[0]);
    _exit(serve(pair[1], dir));  // the parent's objects are not the child's to destroy
  }
  // Each side closes the other's end, so the child reads EOF once the parent closes control, and
  // the parent's reads fail once the child is gone.
  close(pair[1]);
  control = pair[0];
  std::string line;
  // Waits up to 30 s for the first line; no line, or one starting with "error", leaves the object
  // in its error state with port 0.
  if (!readLine(control, line, 30000) || line.rfind("error", 0) == 0) {
    error = "the fake network did not start: " + line;
    return;
  }
  const size_t space = line.find(' ');
  // atoi stops at the space, so "43871 PATH" gives port 43871 and caFile PATH; a line without a
  // space gives no CA file.
  port = std::atoi(line.c_str());
  caFile = space == std::string::npos ? "" : line.substr(space + 1);
}

BenchNet::~BenchNet() {
  if (control >= 0) close(control);
  if (child > 0) {
    int status = 0;
    // The child notices the closed socket within a second; kill it if it lingers.
    for (int i = 0; i < 50 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    // After the 50 polls of 100 ms (5 s in all) the child is killed and then reaped with a
    // blocking wait.
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  // rmdir removes only an empty directory, so the CA file goes first.
  if (!caFile.empty()) unlink(caFile.c_str());
  if (!dir.empty()) rmdir(dir.c_str());
}

std::string BenchNet::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port) + "/" + path;
}

std::string BenchNet::Ask(char command) {
  std::string line;
  // Not started, a failed write or no reply in time all give "".
  if (control < 0 || write(control, &command, 1) != 1 || !readLine(control, line, answerWaitMs)) {
    return "";
  }
  return line;
}

int BenchNet::Serve(int control, const std::string& error, int port, const std::string& caFile,
                    const std::function<std::string(char)>& reply) {
  if (!error.empty()) {
    writeAll(control, "error " + error + "\n");
    return 1;
  }
  // The first line, "PORT CAFILE", is the one the constructor waits for.
  writeAll(control, std::to_string(port) + " " + caFile + "\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(childLifetimeMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {control, POLLIN, 0};
    // A one-second poll keeps the lifetime check running while the parent sends nothing.
    if (poll(&p, 1, 1000) == 0) continue;
    char command = 0;
    if (read(control, &command, 1) != 1) break;  // the parent has gone
    writeAll(control, reply(command) + "\n");
  }
  close(control);
  return 0;
}

BenchNet::Counts BenchNet::Read() {
  Counts counts;
  const std::string line = Ask('s');
  // Leaves every count at -1 when no reply comes.
  if (line.empty()) return counts;
  // Fields the line does not supply, as with a "?" reply, keep their -1.
  std::sscanf(line.c_str(), "%ld %ld %ld", &counts.Handshakes, &counts.Connections,
              &counts.Requests);
  return counts;
}

}  // namespace bench
