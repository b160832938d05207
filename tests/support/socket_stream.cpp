// tests/support/socket_stream.cpp: one accepted connection of the loopback server.
#include "tests/support/socket_stream.h"

#include <errno.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace testsupport {

// SSL_set_fd ties the SSL object to the socket, so later SSL calls read and write fd directly.
SocketStream::SocketStream(int fd, int stopFd, SSL* ssl) : fd(fd), stopFd(stopFd), ssl(ssl) {
  if (ssl != nullptr) SSL_set_fd(ssl, fd);
}

SocketStream::~SocketStream() {
  // The SSL object is freed before its socket closes. SSL_free accepts null, so plain streams pass
  // through.
  SSL_free(ssl);
  if (fd >= 0) close(fd);
}

SocketStream::Wait SocketStream::waitFor(short events) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    // There is no time-out: only socket readiness or the stop descriptor ends the wait.
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Failed;
    // Stop is checked first, so when both are ready at once, Stopped wins.
    if (fds[1].revents != 0) return Wait::Stopped;
    // An error or hang-up counts as ready: the next call reports it.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

bool SocketStream::retrySsl(int result) {
  // Only WANT_READ and WANT_WRITE lead to a retry. Any other outcome, such as a closed peer or a
  // protocol error, ends the call.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return waitFor(POLLIN) == Wait::Ready;
    case SSL_ERROR_WANT_WRITE:
      return waitFor(POLLOUT) == Wait::Ready;
    default:
      return false;
  }
}

bool SocketStream::Handshake() {
  if (ssl == nullptr) return true;
  for (;;) {
    // On the non-blocking socket, SSL_accept returns early with WANT_READ or WANT_WRITE. The loop
    // waits and repeats until the handshake completes or retrySsl refuses.
    int result = SSL_accept(ssl);
    if (result == 1) return true;
    if (!retrySsl(result)) return false;
  }
}

size_t SocketStream::Read(char* buffer, size_t size) {
  // SSL_read takes an int, so a larger request is capped at INT_MAX.
  int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    if (ssl != nullptr) {
      int n = SSL_read(ssl, buffer, chunk);
      if (n > 0) return static_cast<size_t>(n);
      if (!retrySsl(n)) return 0;
      continue;
    }
    ssize_t n = recv(fd, buffer, static_cast<size_t>(chunk), 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv returning 0 is the peer's orderly end.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Any error other than would-block ends the read as 0, the same as end of stream.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (waitFor(POLLIN) != Wait::Ready) return 0;
  }
}

bool SocketStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
    if (ssl != nullptr) {
      // SSL_write must be repeated with the same arguments after a retry.
      int n = SSL_write(ssl, bytes.data(), chunk);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (!retrySsl(n)) {
        return false;
      }
      continue;
    }
    // MSG_NOSIGNAL makes a closed peer give EPIPE rather than raising SIGPIPE.
    ssize_t n = send(fd, bytes.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
               waitFor(POLLOUT) != Wait::Ready) {
      return false;
    }
  }
  return true;
}

bool SocketStream::Pause(std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + delay;
  pollfd stop = {stopFd, POLLIN, 0};
  for (;;) {
    // Rounding up keeps poll from waking just before the deadline and spinning with a timeout of
    // zero.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    int n = poll(&stop, 1, timeout);
    // The stop descriptor became readable, so the server is stopping.
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

void SocketStream::DrainUntilEnd() {
  char buffer[4096];
  for (;;) {
    // Reads fd directly, bypassing ssl, so any TLS records are dropped undecoded.
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (waitFor(POLLIN) != Wait::Ready) return;
  }
}

void SocketStream::Reset() {
  if (fd < 0) return;
  // SO_LINGER on with zero time makes close discard unsent data and send RST instead of FIN.
  linger abort = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
  // Setting fd to -1 makes the destructor, Close and a second Reset skip the socket.
  fd = -1;
}

void SocketStream::Close() {
  if (fd < 0) return;
  // One try at close_notify: a peer that has gone already needs none.
  if (ssl != nullptr && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  // Sends the FIN explicitly before close releases the descriptor.
  shutdown(fd, SHUT_WR);
  close(fd);
  fd = -1;
}

}  // namespace testsupport
