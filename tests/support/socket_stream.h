// tests/support/socket_stream.h: one accepted connection of the loopback server,
// plain TCP or TLS, whose every wait also ends when the server stops.
// A SocketStream belongs to the one thread that serves its connection; it owns
// the socket and the SSL object and closes both when it is destroyed. The stop
// descriptor is shared: once readable it stays readable, so one signal wakes
// every stream of the server.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace testsupport {

class SocketStream {
 public:
  // `fd`: a connected non-blocking socket. `stopFd`: readable once the server
  // stops. `ssl`: null for plain TCP, else an SSL object not yet attached to a
  // socket, whose handshake is still to come; the stream takes it over.
  SocketStream(int fd, int stopFd, SSL* ssl);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // The server side of the TLS handshake; true at once for plain TCP. False
  // when the handshake fails, the peer leaves or the server stops.
  bool Handshake();
  // Up to `size` bytes into `buffer`; 0 once the connection has ended, failed,
  // or the server stops.
  size_t Read(char* buffer, size_t size);
  // Sends all of `bytes`; false when the connection fails or the server stops.
  bool Write(std::string_view bytes);
  // Waits for `delay`; false when the server stops first.
  bool Pause(std::chrono::milliseconds delay);
  // Reads and drops raw bytes, below any TLS, until the peer closes or the
  // server stops: a connection that is never answered.
  void DrainUntilEnd();
  // Ends the connection with a TCP reset: no close_notify, no FIN.
  void Reset();
  // Ends the connection in order: close_notify for TLS, then FIN.
  void Close();

 private:
  enum class Wait { Ready, Stopped, Failed };
  // Waits until the socket has `events`, or the server stops.
  Wait waitFor(short events);
  // Handles the outcome `result` of an SSL call: true when the call should be
  // repeated, after waiting for what it needs.
  bool retrySsl(int result);

  int fd;
  int stopFd;
  SSL* ssl;
};

}  // namespace testsupport
