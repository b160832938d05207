// tests/support/request_reader.cpp: reads HTTP/1.1 requests off one connection.
#include "tests/support/request_reader.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace testsupport {
namespace {

// Limits for one request: a head up to 64 KiB, a body up to 64 MiB.
constexpr size_t maxHead = 64 * 1024;
constexpr size_t maxBody = 64 * 1024 * 1024;

// Strips only spaces and tabs, the optional whitespace around a header value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A whole non-negative number in `base`, or nothing.
std::optional<size_t> number(std::string_view text, int base) {
  size_t value = 0;
  const char* end = text.data() + text.size();
  // Requiring ptr == end rejects trailing text, so "12abc" in base 10 gives nothing. An overflow
  // sets ec to result_out_of_range and also gives nothing.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    // Names compare ignoring ASCII case. The first match wins, and an absent header gives "".
    if (tolva::EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return "";
}

bool RequestReader::fill(size_t count) {
  char chunk[16 * 1024];
  // Reads in 16 KiB pieces until `count` unread bytes are present. Any extra bytes stay in buffer
  // for later calls.
  while (buffer.size() - pos < count) {
    size_t n = stream.Read(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
  return true;
}

std::optional<std::string> RequestReader::line() {
  // `scanned` is where the CRLF search resumes, so bytes already searched are not searched again.
  for (size_t scanned = pos;;) {
    size_t end = buffer.find("\r\n", scanned);
    if (end != std::string::npos) {
      std::string text = buffer.substr(pos, end - pos);
      pos = end + 2;
      return text;
    }
    // More than maxHead unread bytes without a CRLF ends the read. This also bounds chunk-size and
    // trailer lines.
    if (buffer.size() - pos > maxHead) return std::nullopt;
    // The last byte is searched again next round, since it may be a CR whose LF has not arrived
    // yet.
    scanned = std::max(pos, buffer.size() - (buffer.empty() ? 0 : 1));
    // Asks for one byte more than is unread now, so each round makes progress or ends.
    if (!fill(buffer.size() - pos + 1)) return std::nullopt;
  }
}

bool RequestReader::readHead(Request& request) {
  // Remembering `start` lets the whole head, request line included, be held to maxHead.
  const size_t start = pos;
  std::optional<std::string> first = line();
  // Blank lines ahead of a request line are allowed and skipped.
  for (int blanks = 0; first && first->empty() && blanks < 4; ++blanks) first = line();
  if (!first) return false;
  // The request line needs two spaces: "GET /a HTTP/1.1" gives Method "GET", Target "/a" and
  // Version "HTTP/1.1". Any further spaces end up in Version.
  size_t sp1 = first->find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : first->find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return false;
  request.Method = first->substr(0, sp1);
  request.Target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  request.Version = first->substr(sp2 + 1);
  // Only versions starting with "HTTP/1." pass.
  if (request.Method.empty() || request.Target.empty() ||
      request.Version.rfind("HTTP/1.", 0) != 0) {
    return false;
  }
  for (;;) {
    std::optional<std::string> header = line();
    // Checked after each header line, so a head of many short lines still stops near 64 KiB.
    if (!header || pos - start > maxHead) return false;
    if (header->empty()) return true;
    size_t colon = header->find(':');
    // A header line with no colon, or with an empty name, fails the whole request.
    if (colon == std::string::npos || colon == 0) return false;
    // Names are kept as sent and values are trimmed. Repeated headers are all kept, in order.
    request.Headers.emplace_back(header->substr(0, colon),
                                 std::string(trim(std::string_view(*header).substr(colon + 1))));
  }
}

bool RequestReader::readChunkedBody(std::string& body) {
  for (;;) {
    std::optional<std::string> sizeLine = line();
    if (!sizeLine) return false;
    // Chunk extensions after ';' are ignored: "1a;x=y" gives a chunk of 26 bytes.
    std::string_view digits = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    std::optional<size_t> size = number(digits, 16);
    // Written as a subtraction so that a huge size cannot overflow. This keeps the total of all
    // chunks within maxBody.
    if (!size || *size > maxBody - body.size()) return false;
    if (*size == 0) break;
    // The data of each chunk must be followed directly by CRLF.
    if (!fill(*size + 2) || buffer.compare(pos + *size, 2, "\r\n") != 0) return false;
    body.append(buffer, pos, *size);
    pos += *size + 2;
  }
  // Trailer fields, then the empty line that ends the message.
  for (size_t trailers = 0;; ++trailers) {
    std::optional<std::string> trailer = line();
    // Up to 101 trailer lines are read and dropped. A longer trailer section fails the request.
    if (!trailer || trailers > 100) return false;
    if (trailer->empty()) return true;
  }
}

std::optional<Request> RequestReader::Next() {
  // Drops what earlier calls consumed, but keeps pipelined bytes after pos.
  buffer.erase(0, pos);
  pos = 0;
  Request request;
  if (!readHead(request)) return std::nullopt;
  // "chunked" is matched anywhere in the value, ignoring case. When present it overrides any
  // Content-Length.
  const std::string coding = tolva::AsciiLowerCase(request.Header("Transfer-Encoding"));
  const std::string length = request.Header("Content-Length");
  const bool chunked = coding.find("chunked") != std::string::npos;
  // Without Content-Length there is no body, and a non-numeric value fails the request.
  std::optional<size_t> size = chunked || length.empty() ? 0 : number(length, 10);
  if (!size || *size > maxBody) return std::nullopt;
  const bool bodyFollows = chunked || *size > 0;
  // The interim 100 Continue goes out only when no body bytes arrived together with the head.
  if (bodyFollows && pos == buffer.size() &&
      tolva::AsciiLowerCase(request.Header("Expect")) == "100-continue" &&
      !stream.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return std::nullopt;
  }
  if (chunked) {
    if (!readChunkedBody(request.Body)) return std::nullopt;
  } else {
    // fill(0) succeeds at once, so an empty body needs no read.
    if (!fill(*size)) return std::nullopt;
    request.Body = buffer.substr(pos, *size);
    pos += *size;
  }
  return request;
}

}  // namespace testsupport
