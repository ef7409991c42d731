// Transport pieces that need no service: the credential, the key file, the
// reply's bound, and the read of a reply over a TLS connection held in
// memory.
#include "installer/transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "installer/state.h"

namespace {

TEST(CredentialTest, KeyBlockThenCertificateBlock) {
  std::string pem = clientKeyPem;
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  std::size_t cert = pem.find("-----BEGIN CERTIFICATE-----\n");
  ASSERT_NE(cert, std::string::npos);
  EXPECT_GT(cert, pem.find("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  BIO* bio = BIO_new_mem_buf(clientKeyPem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  ASSERT_NE(key, nullptr);  // readable without a pass phrase
  EXPECT_EQ(EVP_PKEY_bits(key), 4096);
  EVP_PKEY_free(key);
  BIO_free(bio);
}

TEST(KeyFileTest, PrivateWhileItExistsAndGoneAfterTheLoad) {
  ClientKeyFile file;
  file.create();
  std::string path = file.path();
  ASSERT_EQ(path.rfind("/tmp/", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(clientKeyPem)));
  SslCtxPtr context(file.load());  // also checks that key and certificate match
  ASSERT_NE(context, nullptr);
  EXPECT_NE(SSL_CTX_get0_certificate(context.get()), nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(KeyFileTest, RemovedOnAFatalLoadFailure) {
  // A key file whose key is not the certificate's: the load fails fatally.
  char name[] = "/tmp/keyfile-test.XXXXXX";
  ASSERT_EQ(mkdtemp(name) != nullptr, true);
  std::string marker = std::string(name) + "/path";
  EXPECT_EXIT(
      {
        ClientKeyFile file;
        file.create();
        FILE* f = std::fopen(marker.c_str(), "w");
        std::fputs(file.path().c_str(), f);
        std::fclose(f);
        // Cut the file so the certificate cannot be read.
        if (truncate(file.path().c_str(), 100) != 0) std::exit(5);
        file.load();
      },
      ::testing::ExitedWithCode(0), "^Can't read certificate file\n");
  char path[64] = {};
  FILE* f = std::fopen(marker.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(std::fgets(path, sizeof path, f), nullptr);
  std::fclose(f);
  EXPECT_NE(access(path, F_OK), 0) << path;
  unlink(marker.c_str());
  rmdir(name);
}

TEST(ReplyTallyTest, CountsUpToOneByteShortOfTheBound) {
  // At once: what would reach the bound is refused and counts nothing.
  ReplyTally exact;
  EXPECT_FALSE(exact.add(kBuildReplyBufferSize));
  EXPECT_EQ(exact.count(), 0u);
  EXPECT_TRUE(exact.add(kBuildReplyBufferSize - 1));
  EXPECT_FALSE(exact.add(1));
  EXPECT_EQ(exact.count(), kBuildReplyBufferSize - 1);
  // In pieces as the reads bring them.
  ReplyTally real;
  std::size_t total = 0;
  while (total + kPieceSize < kBuildReplyBufferSize - 1) {
    ASSERT_TRUE(real.add(kPieceSize));
    total += kPieceSize;
  }
  std::size_t last = kBuildReplyBufferSize - 1 - total;
  EXPECT_TRUE(real.add(last));
  EXPECT_EQ(real.count(), kBuildReplyBufferSize - 1);
  EXPECT_FALSE(real.add(1));
}

TEST(GetRequestTest, TemplateAndCut) {
  buildServiceHost = "build.example.test";
  EXPECT_EQ(formatGetRequest("/index.php"),
            "GET /index.php HTTP/1.0\r\nHost: build.example.test\r\n\r\n\r\n");
  EXPECT_EQ(formatGetRequest(std::string(5000, 'p'), kLoopRequestBufferSize).size(), 4095u);
}

// A client and a server TLS connection joined in memory, in this thread:
// what the server writes waits for the client's reads, record by record,
// so where a read stops shows in what is left, by construction.
class MemoryTls {
 public:
  MemoryTls() {
    clientContext_.reset(SSL_CTX_new(TLS_client_method()));
    serverContext_.reset(SSL_CTX_new(TLS_server_method()));
    const std::string dir = TAVRIK_TEST_DATA_DIR "/harness/";
    ready_ = clientContext_ && serverContext_ &&
             SSL_CTX_use_certificate_file(serverContext_.get(), (dir + "server.crt").c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(serverContext_.get(), (dir + "server.key").c_str(), SSL_FILETYPE_PEM) == 1;
    if (!ready_) return;
    client_.reset(SSL_new(clientContext_.get()));
    server_.reset(SSL_new(serverContext_.get()));
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    ready_ = client_ && server_ && BIO_new_bio_pair(&clientEnd, 1 << 20, &serverEnd, 1 << 20) == 1;
    if (!ready_) return;
    SSL_set_bio(client_.get(), clientEnd, clientEnd);
    SSL_set_bio(server_.get(), serverEnd, serverEnd);
    serverEnd_ = serverEnd;
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
    bool clientDone = false, serverDone = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
      clientDone = clientDone || stepHandshake(client_.get());
      serverDone = serverDone || stepHandshake(server_.get());
    }
    ready_ = clientDone && serverDone;
  }

  bool ready() const { return ready_; }
  SSL* client() { return client_.get(); }
  // One record for each piece.
  void serve(const std::vector<std::string>& records) {
    for (const std::string& r : records)
      ASSERT_EQ(SSL_write(server_.get(), r.data(), static_cast<int>(r.size())), static_cast<int>(r.size()));
  }
  void closeNotify() { SSL_shutdown(server_.get()); }
  void closeWithoutNotify() { BIO_shutdown_wr(serverEnd_); }
  // What the client reads from here to the server's close notification.
  std::string rest() {
    std::string text;
    char piece[4096];
    for (;;) {
      int n = SSL_read(client_.get(), piece, sizeof piece);
      if (n <= 0) break;
      text.append(piece, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return text;
  }

 private:
  static bool stepHandshake(SSL* ssl) {
    int result = SSL_do_handshake(ssl);
    if (result == 1) return true;
    int error = SSL_get_error(ssl, result);
    EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << error;
    return false;
  }

  SslCtxPtr clientContext_;
  SslCtxPtr serverContext_;
  SslPtr client_;
  SslPtr server_;
  BIO* serverEnd_ = nullptr;  // owned by server_
  bool ready_ = false;
};

// Without untilClose the read stops as soon as the reader is settled, its
// reply ended by its framing or framed in a way that can't be followed:
// the records after it are still unread. A reply that never settles is
// read to the close; with untilClose every reply is. Bytes past the
// reply's end in a record it read are not counted.
TEST(ReadTlsReplyTest, StopsOnceTheReaderIsSettled) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  using State = ReplyReader::BodyState;
  const struct {
    const char* name;
    std::vector<std::string> records;
    bool untilClose;
    ReadOutcome outcome;
    std::string counted;  // the reply's own bytes
    State state;
    std::string body;
    std::string left;  // what the connection still holds after the read
  } cases[] = {
      {"ended by its length", {ok + "Content-Length: 5\r\n\r\nhel", "lo", "NEXT"}, false, ReadOutcome::Complete,
       ok + "Content-Length: 5\r\n\r\nhello", State::Whole, "hello", "NEXT"},
      {"ended by its length within a record", {ok + "Content-Length: 2\r\n\r\nokJUNK", "NEXT"}, false,
       ReadOutcome::Complete, ok + "Content-Length: 2\r\n\r\nok", State::Whole, "ok", "NEXT"},
      {"ended by its last chunk after an interim reply",
       {"HTTP/1.1 100 Continue\r\n\r\n", chunked + "5\r\nhello\r\n", "0\r\n\r\n", "NEXT"}, false,
       ReadOutcome::Complete, "HTTP/1.1 100 Continue\r\n\r\n" + chunked + "5\r\nhello\r\n0\r\n\r\n", State::Whole,
       "hello", "NEXT"},
      {"a status without a body", {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "hello"}, false,
       ReadOutcome::Complete, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", State::Whole, "", "hello"},
      {"a header line that is not a header", {ok + "X-Junk\r\nContent-Length: 5\r\n\r\n", "hello", "NEXT"}, false,
       ReadOutcome::Complete, ok + "X-Junk\r\nContent-Length: 5\r\n\r\n", State::Invalid, "", "helloNEXT"},
      {"lengths that differ", {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "hello"}, false,
       ReadOutcome::Complete, ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", State::Invalid, "", "hello"},
      {"chunks that do not parse", {chunked + "2\r\nab\r\nzz\r\n", "0\r\n\r\n"}, false, ReadOutcome::Complete,
       chunked + "2\r\nab\r\nzz\r\n", State::Invalid, "ab", "0\r\n\r\n"},
      {"no framing: to the close", {ok + "\r\nqueued", " more"}, false, ReadOutcome::CloseNotify,
       ok + "\r\nqueued more", State::Whole, "queued more", ""},
      {"cut before its length: to the close", {ok + "Content-Length: 9\r\n\r\nhel", "lo"}, false,
       ReadOutcome::CloseNotify, ok + "Content-Length: 9\r\n\r\nhello", State::Cut, "hello", ""},
      {"until the close, past the reply's end", {ok + "Content-Length: 2\r\n\r\nok", "NEXT"}, true,
       ReadOutcome::CloseNotify, ok + "Content-Length: 2\r\n\r\nok", State::Whole, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTls tls;
    ASSERT_TRUE(tls.ready());
    tls.serve(c.records);
    tls.closeNotify();
    ReplyReader reader(serviceReplyOptions());
    ReplyTally tally;
    EXPECT_EQ(readTlsReply(tls.client(), &reader, &tally, false, c.untilClose), c.outcome);
    EXPECT_EQ(tally.count(), c.counted.size());
    EXPECT_EQ(reader.bodyState(), c.state);
    EXPECT_EQ(reader.body(), c.body);
    EXPECT_EQ(tls.rest(), c.left);
  }
}

// A close without a close notification ends the read with the reply so
// far, whole or not, and says so on standard error.
TEST(ReadTlsReplyTest, ACloseWithoutNotificationIsPremature) {
  const struct {
    const char* name;
    std::string reply;
    ReplyReader::BodyState state;
  } cases[] = {
      {"no framing", "HTTP/1.1 200 OK\r\n\r\nqueued", ReplyReader::BodyState::Whole},
      {"cut before its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nqueued", ReplyReader::BodyState::Cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTls tls;
    ASSERT_TRUE(tls.ready());
    tls.serve({c.reply});
    tls.closeWithoutNotify();
    ReplyReader reader(serviceReplyOptions());
    ReplyTally tally;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readTlsReply(tls.client(), &reader, &tally, false, false), ReadOutcome::PrematureClose);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SSL Error: Premature close\n");
    EXPECT_EQ(tally.count(), c.reply.size());
    EXPECT_EQ(reader.body(), "queued");
    EXPECT_EQ(reader.bodyState(), c.state);
  }
}

}  // namespace
