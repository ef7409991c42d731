// The one TCP connector: a blocking connection to an IPv4 host, named or
// dotted, looked up through ares_resolve. The build-service transport
// (tcp_connect) and the key fetch (connectToHost) both connect through it
// and each report a failure in their own words: it prints nothing.
//
// Order: the lookup, the socket (closed on exec), the connect. A name that
// does not resolve gives the empty text, which is taken as the all-ones
// address 255.255.255.255, to which the connect then fails as to any
// unreachable host.
#pragma once

#include "setup/fs/unique_fd.h"

struct TcpConnection {
  enum class Failure { None, Resolver, Socket, Connect };
  UniqueFd fd;                        // connected, or none
  Failure failure = Failure::None;    // the step that failed
  int error = 0;                      // its errno, for Socket and Connect
};

TcpConnection connectTcp(const char* host, int port);
