/*
 * Opens a blocking IPv4 TCP connection. The host is looked up through ares_resolve, turned into an
 * address with inet_addr, and a close-on-exec stream socket is connected to it. The TcpConnection
 * returned holds either the connected socket, or the step that failed and its errno.
 */
#include "installer/connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "installer/resolve.h"

TcpConnection connectTcp(const char* host, int port) {
  TcpConnection result;
  OptText address = ares_resolve(host);
  if (!address) {
    result.failure = TcpConnection::Failure::Resolver;
    return result;
  }
  struct sockaddr_in target {};
  target.sin_family = AF_INET;
  // The port is narrowed to 16 bits before htons, so a value outside 0..65535 wraps; for example,
  // 65536 becomes port 0.
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_addr turns the empty text into INADDR_NONE, 255.255.255.255.
  target.sin_addr.s_addr = ::inet_addr(address->c_str());

  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock) {
    result.failure = TcpConnection::Failure::Socket;
    // errno is read right after the failing call, before anything else can change it.
    result.error = errno;
    return result;
  }
  if (::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&target), sizeof target) != 0) {
    result.failure = TcpConnection::Failure::Connect;
    result.error = errno;
    return result;
  }
  result.fd = std::move(sock);
  return result;
}
