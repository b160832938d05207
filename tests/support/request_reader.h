// tests/support/request_reader.h: reads HTTP/1.1 requests one after another
// off one connection of the loopback server.
// Bytes that arrive ahead of time (a pipelined next request) are kept for the
// next call. A reader belongs to the thread that serves its connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/loopback_server.h"
#include "tests/support/socket_stream.h"
#include "tolva/ascii.h"

namespace testsupport {

class RequestReader {
 public:
  explicit RequestReader(SocketStream& stream) : stream(stream) {}

  // The next whole request, its Connection left 0. A body comes by
  // Content-Length or chunked transfer coding; "Expect: 100-continue" is
  // answered at once. Empty when the connection ends or the server stops before
  // a whole request, and when the bytes are no HTTP/1.x request or pass the
  // limits (64 KiB of head, 64 MiB of body).
  std::optional<Request> Next();

 private:
  // Makes `pos + count` bytes available in `buffer`; false when they never come.
  bool fill(size_t count);
  // The line at `pos` without its CRLF, moving past it; empty when none comes.
  std::optional<std::string> line();
  bool readHead(Request& request);
  bool readChunkedBody(std::string& body);

  SocketStream& stream;
  std::string buffer;
  size_t pos = 0;  // where the unread part of `buffer` starts
};

}  // namespace testsupport
