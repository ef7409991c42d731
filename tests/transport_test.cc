// Transport pieces that need no service: the credential, the key file, the
// reply's bound, and the lookup of a dotted address.
#include "installer/transport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "installer/resolve.h"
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

TEST(ResolveTest, DottedAddressNeedsNoQuery) {
  EXPECT_EQ(ares_resolve("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ares_resolve("10.1.2.3"), "10.1.2.3");
}

TEST(ResolveTest, ErrorTexts) {
  EXPECT_EQ(resolverErrorText(0), "Success");
  EXPECT_EQ(resolverErrorText(1), "Host not found");
  EXPECT_EQ(resolverErrorText(2), "SERVERFAIL. Try again");
  EXPECT_EQ(resolverErrorText(3), "Non recoverable error");
  EXPECT_EQ(resolverErrorText(4), "No data received");
  EXPECT_EQ(resolverErrorText(17), "unknown error");
}

}  // namespace
