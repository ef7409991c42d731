// The one TCP connector, inside the harness's private network namespace.
#include "installer/connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/harness/sandbox.h"

namespace {

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.writeFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 mgr.test\n");
    box_.writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
  }
  // A loopback listener; its port.
  int listen() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    return ntohs(at.sin_port);
  }
  harness::Sandbox box_;
  UniqueFd listener_;
};

TEST_F(ConnectorTest, ANameOrADottedAddressIsConnectedAndClosedOnExec) {
  int port = listen();
  for (const char* host : {"mgr.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TcpConnection connection = connectTcp(host, port);
    EXPECT_EQ(connection.failure, TcpConnection::Failure::None);
    ASSERT_TRUE(connection.fd);
    EXPECT_EQ(connection.error, 0);
    EXPECT_NE(::fcntl(connection.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

// Each failure names its step and the system's error; nothing is left open.
TEST_F(ConnectorTest, FailuresNameTheStepAndTheError) {
  const struct {
    const char* host;
    int error;
  } cases[] = {
      {"127.0.0.1", ECONNREFUSED},     // nothing listens on the port
      // A name that does not resolve becomes the all-ones address, which
      // no TCP connection can reach; so does that address given itself.
      {"nothing.invalid", ENETUNREACH},
      {"255.255.255.255", ENETUNREACH},
  };
  int port = listen();
  listener_.reset();  // the port is closed again
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TcpConnection connection = connectTcp(c.host, port);
    EXPECT_EQ(connection.failure, TcpConnection::Failure::Connect);
    EXPECT_FALSE(connection.fd);
    EXPECT_EQ(connection.error, c.error);
  }
}

}  // namespace
