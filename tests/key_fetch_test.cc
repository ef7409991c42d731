// Key URL parsing, the request bytes, and the reading of a key reply from
// a scripted peer, without any network.
#include "config/key_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "config/config.h"

namespace {

TEST(KeyUrl, Forms) {
  struct Case {
    const char* url;
    int scheme;
    const char* host;
    int port;
  } cases[] = {
      {"https://mgr.example:8443", kSchemeHttps, "mgr.example", 8443},
      {"https://mgr.example", kSchemeHttps, "mgr.example", 443},
      {"http://mgr.example:8080", kSchemeHttp, "mgr.example", 8080},
      {"http://mgr.example", kSchemeHttp, "mgr.example", 80},
      {"mgr.example", kSchemeHttp, "mgr.example", 80},
      {"mgr.example:81", kSchemeHttp, "mgr.example", 81},
      {"http://mgr.example/some/path", kSchemeHttp, "mgr.example", 80},
      {"http://mgr.example/a:99", kSchemeHttp, "mgr.example", 80},  // a ":" in the path is no port
      {"https://10.0.0.1:443/x", kSchemeHttps, "10.0.0.1", 443},
      {"http://h:8080abc", kSchemeHttp, "h", 8080},
      {"http://h:65535", kSchemeHttp, "h", 65535},
      {"http://", kSchemeHttp, "", 80},
      {"http://:90", kSchemeHttp, "", 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::unique_ptr<ServerUrl> url = parseServerUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(keyNameFromUrl(c.url), c.host);
  }
}

TEST(KeyUrl, BadPorts) {
  for (const char* url : {"http://h:0", "http://h:-1", "http://h:", "http://h:abc", "https://h:65536",
                          "http://h:4294967297", "http://h:99999999999999999999",
                          "HTTP://mgr.example",  // the upper-case scheme's ":" leaves an empty port
                          "Https://mgr.example:443"}) {
    SCOPED_TRACE(url);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parseServerUrl(url));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid value for port.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(keyNameFromUrl(url), std::nullopt);
    testing::internal::GetCapturedStdout();
  }
}

TEST(KeyRequest, BytesPerTransport) {
  EXPECT_EQ(buildKeyRequest("localhost"), "GET /public_info HTTP/1.0\r\nHost: localhost\r\n\r\n\r\n");
  EXPECT_EQ(buildKeyRequest("localhost").size(), 48u);
  EXPECT_EQ(buildKeyRequest("locahost").size(), 47u);
  EXPECT_STREQ(getPublicInfoPath(), "/public_info");
}

// Where a whole key ends, which ends a reply without framing and cuts the
// key from what follows it.
TEST(KeyEndLine, AfterTheKeysBeginningAndWithItsLineEnd) {
  const std::string begin = "-----BEGIN PUBLIC KEY-----\nMIIB\n";
  const std::string end = "-----END PUBLIC KEY-----";
  const std::size_t npos = std::string::npos;
  const struct {
    const char* name;
    std::string text;
    std::size_t open;   // where the key ends while more text may come
    std::size_t ended;  // where it ends in a text that has ended
  } cases[] = {
      {"LF", begin + end + "\ntail", begin.size() + end.size() + 1, begin.size() + end.size() + 1},
      {"CR LF", "HTTP/1.0 200 OK\r\n\r\n" + begin + end + "\r\n", 19 + begin.size() + end.size() + 2,
       19 + begin.size() + end.size() + 2},
      {"no line end", begin + end, npos, begin.size() + end.size()},
      {"a CR alone", begin + end + "\r", npos, begin.size() + end.size() + 1},
      {"cut within the end marker", begin + end.substr(0, 10), npos, npos},
      {"cut before the end marker", begin, npos, npos},
      {"something else after it, then the real end line", begin + end + "x\n" + end + "\n",
       begin.size() + 2 * end.size() + 3, begin.size() + 2 * end.size() + 3},
      {"something else after it, at the end", begin + end + "x", npos, npos},
      {"an end line before any key", end + "\n" + begin, npos, npos},
      {"an end line before the key and one after it", end + "\n" + begin + end + "\n",
       2 * end.size() + 2 + begin.size(), 2 * end.size() + 2 + begin.size()},
      // The begin marker's last dashes are not the end marker's first.
      {"markers sharing dashes", "-----BEGIN PUBLIC KEY-----END PUBLIC KEY-----\n", npos, npos},
      {"no key", "HTTP/1.0 200 OK\r\n\r\n" + end + "\n", npos, npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyEndLineEnd(c.text, false), c.open);
    EXPECT_EQ(keyEndLineEnd(c.text, true), c.ended);
  }
}

// A peer scripted receive by receive, read through readKeyReply's
// KeyReceive. A step gives bytes (as many as the receive has room for, the
// rest at the next one), or the close, a failure or a silence. A receive
// past the script's end is a peer that holds the connection without a
// word: it gives what a real wait gives after the pause, a silence.
struct Step {
  long outcome;  // 1: bytes; else 0 (the close), kReceiveFailed or kReceiveSilent
  std::string bytes;
};
Step bytes(std::string text) { return {1, std::move(text)}; }
const Step kClose{0, ""};
const Step kFailure{kReceiveFailed, ""};
const Step kSilence{kReceiveSilent, ""};

struct Receive {
  std::size_t room;
  int pauseMs;  // the pause the wait had: -1 before the first bytes
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {}
  KeyReceive receive() {
    return [this](char* into, std::size_t room, const ReplyPause& pause) -> long {
      receives.push_back({room, pause.pauseMs()});
      if (next_ == steps_.size()) {
        heldOn = true;
        return kReceiveSilent;
      }
      Step& step = steps_[next_];
      if (step.outcome != 1) {
        ++next_;
        return step.outcome;
      }
      std::size_t n = std::min(room, step.bytes.size());
      std::memcpy(into, step.bytes.data(), n);
      step.bytes.erase(0, n);
      if (step.bytes.empty()) ++next_;
      return static_cast<long>(n);
    };
  }
  std::vector<Receive> receives;
  bool heldOn = false;  // the fetch waited past the script's end

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

struct KeyRead {
  bool read;
  OptText key;
  std::string raw;
  ReplyReader::BodyState state;
  bool heldOn;
  std::vector<Receive> receives;
};

KeyRead readFrom(std::vector<Step> steps) {
  ScriptedPeer peer(std::move(steps));
  ReplyReader reply(keyReplyOptions());
  KeyRead result;
  result.read = readKeyReply(peer.receive(), &reply, &result.raw);
  result.key = keyInReply(reply);
  result.state = reply.bodyState();
  result.heldOn = peer.heldOn;
  result.receives = peer.receives;
  return result;
}

const std::string kKey = "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq\n-----END PUBLIC KEY-----\n";
const std::string kToTheEndMarker = kKey.substr(0, kKey.size() - 1);
const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";
std::string withLength(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// One row of the tables below: the peer's script, the key the read gives
// (nothing: none), and whether the fetch waited past the script, as it
// does only for a reply that has not ended.
struct Row {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::string> key;
  bool waited;
};

void expectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeyRead read = readFrom(row.steps);
    EXPECT_TRUE(read.read);
    EXPECT_EQ(read.key, row.key);
    EXPECT_EQ(read.heldOn, row.waited);
    EXPECT_LE(read.raw.size(), kKeyReplyBufferSize - 1);
  }
}

// A reply that has ended is not waited on, however the peer holds on: by
// its framing, by a whole key, by a body that can't be read.
TEST(KeyReplyRead, HeldConnectionsEndWithTheReply) {
  const std::string after(500, 'x');
  expectRows({
      {"a length", {bytes(withLength(kKey.size()) + kKey)}, kKey, false},
      {"a length, the END marker its last bytes", {bytes(withLength(kToTheEndMarker.size()) + kToTheEndMarker)},
       kToTheEndMarker, false},
      {"chunked", {bytes(kChunkedHead + chunk(kKey.substr(0, 20)) + chunk(kKey.substr(20)) + "0\r\n\r\n")}, kKey,
       false},
      {"a status without a body", {bytes("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n")}, std::nullopt,
       false},
      {"without framing, the key's END line", {bytes(kOk + "text\n"), bytes(kKey)}, kKey, false},
      {"without a header, the key's END line", {bytes(kKey + "more")}, kKey, false},
      {"a length, the key whole and more owed", {bytes(withLength(kKey.size() + after.size()) + kKey)}, kKey, false},
      {"chunked, the key whole and no last chunk", {bytes(kChunkedHead + chunk(kKey))}, kKey, false},
      {"lengths that differ", {bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n" + kKey)},
       std::nullopt, false},
      {"a coding not known", {bytes("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n" + kKey)}, std::nullopt,
       false},
  });
}

// Only the reply's own bytes are kept: what follows its end in the same
// receive is not.
TEST(KeyReplyRead, BytesAfterTheReplyAreNotKept) {
  const std::string reply = withLength(kKey.size()) + kKey;
  KeyRead read = readFrom({bytes(reply + "HTTP/1.1 200 OK\r\n\r\njunk")});
  EXPECT_EQ(read.raw, reply);
  EXPECT_EQ(read.key, kKey);
}

// Once the first bytes are in, a silence ends the reply as the close does:
// a key whose text has ended at its END marker is whole, a key cut short
// is none.
TEST(KeyReplyRead, SilenceEndsTheReplyAsTheCloseDoes) {
  expectRows({
      {"text, then silence", {bytes(kOk + "Manager key:"), kSilence}, std::nullopt, false},
      {"text, then a held connection", {bytes(kOk + "Manager key:")}, std::nullopt, true},
      {"the END marker, then silence", {bytes(kOk + kToTheEndMarker), kSilence}, kToTheEndMarker, false},
      {"the END marker, then a held connection", {bytes(kOk + kToTheEndMarker)}, kToTheEndMarker, true},
      {"the key cut before its END line, then silence", {bytes(kOk + kKey.substr(0, 40)), kSilence}, std::nullopt,
       false},
      {"the END marker and a CR, then silence", {bytes(kOk + kToTheEndMarker + "\r"), kSilence},
       kToTheEndMarker + "\r", false},
      // A framed body that a silence cuts has not ended.
      {"a length not filled, the END marker its last bytes, then silence",
       {bytes(withLength(kKey.size() + 10) + kToTheEndMarker), kSilence}, std::nullopt, false},
      {"a header never ended, then silence", {bytes("HTTP/1.1 200 OK\r\n" + kKey), kSilence}, kKey, false},
  });
  KeyRead read = readFrom({bytes(kOk + "Manager key:"), kSilence});
  EXPECT_EQ(read.state, ReplyReader::BodyState::Whole);
}

// A key that the close, a failure or the framing cuts is none.
TEST(KeyReplyRead, CutKeysGiveNone) {
  expectRows({
      {"closed before the END line", {bytes(kOk + kKey.substr(0, 40)), kClose}, std::nullopt, false},
      {"closed within the END marker", {bytes(kOk + kToTheEndMarker.substr(0, kToTheEndMarker.size() - 3)), kClose},
       std::nullopt, false},
      {"closed right after the END marker", {bytes(kOk + kToTheEndMarker), kClose}, kToTheEndMarker, false},
      {"a failure before the END line", {bytes(kOk + kKey.substr(0, 40)), kFailure}, std::nullopt, false},
      {"a failure after the END marker", {bytes(kOk + kToTheEndMarker), kFailure}, kToTheEndMarker, false},
      {"a length that ends within the key", {bytes(withLength(40) + kKey)}, std::nullopt, false},
      {"the last chunk within the key", {bytes(kChunkedHead + chunk(kKey.substr(0, 40)) + "0\r\n\r\n" + kKey)},
       std::nullopt, false},
      {"chunked, closed within the key", {bytes(kChunkedHead + chunk(kKey.substr(0, 40))), kClose}, std::nullopt,
       false},
      {"chunks that break within the key",
       {bytes(kChunkedHead + chunk(kKey.substr(0, 40)) + "zz\r\n" + kKey.substr(40))}, std::nullopt, false},
      {"a NUL before the key's end", {bytes(kOk + kKey.substr(0, 40) + std::string(1, '\0') + kKey.substr(40)),
                                       kClose}, std::nullopt, false},
  });
}

// The first receive that fails fails the read; a failure later ends the
// reply as the close does.
TEST(KeyReplyRead, Failures) {
  KeyRead first = readFrom({kFailure});
  EXPECT_FALSE(first.read);
  EXPECT_EQ(first.raw, "");
  KeyRead closed = readFrom({kClose});
  EXPECT_TRUE(closed.read);
  EXPECT_EQ(closed.key, std::nullopt);
  KeyRead later = readFrom({bytes(kOk + kKey.substr(0, 30)), kFailure});
  EXPECT_TRUE(later.read);
  EXPECT_EQ(later.raw, kOk + kKey.substr(0, 30));
  EXPECT_EQ(later.state, ReplyReader::BodyState::Whole);
}

// The first bytes are waited for as long as the peer lets it; every wait
// after them lasts the pause.
TEST(KeyReplyRead, FirstBytesWithoutALimitThenThePause) {
  KeyRead read = readFrom({bytes(kOk), bytes("text\n"), kSilence});
  ASSERT_EQ(read.receives.size(), 3u);
  EXPECT_EQ(read.receives[0].pauseMs, -1);
  EXPECT_EQ(read.receives[1].pauseMs, kKeyReplyPauseMs);
  EXPECT_EQ(read.receives[2].pauseMs, kKeyReplyPauseMs);
}

// The reply is read into 8095 bytes, never more: each receive has room for
// what is left of them. With the buffer full, one receive of one byte more
// tells whether the text ends there.
TEST(KeyReplyRead, BufferEnd) {
  const std::size_t buffer = kKeyReplyBufferSize - 1;
  // The reply's first `size` bytes end with the key's END line.
  auto keyEndingAt = [&](std::size_t size) {
    std::size_t frame = kKey.size() - std::strlen("MIIBIjANBgkq");
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(size - kOk.size() - frame, 'A') +
           "\n-----END PUBLIC KEY-----\n";
  };
  auto markerEndingAt = [&](std::size_t size) {
    std::string key = keyEndingAt(size + 1);
    key.pop_back();
    return key;
  };
  const std::string whole = keyEndingAt(buffer), oneTooMany = keyEndingAt(buffer + 1);
  const std::string atTheEnd = markerEndingAt(buffer), before = markerEndingAt(buffer - 1);
  expectRows({
      {"the END line ends at the buffer's last byte", {bytes(kOk + whole + "more")}, whole, false},
      {"its line end one byte past the buffer", {bytes(kOk + oneTooMany)}, std::nullopt, false},
      {"the END marker at the last byte, then the close", {bytes(kOk + atTheEnd), kClose}, atTheEnd, false},
      {"the END marker at the last byte, then silence", {bytes(kOk + atTheEnd), kSilence}, atTheEnd, false},
      {"the END marker at the last byte, then a failure", {bytes(kOk + atTheEnd), kFailure}, atTheEnd, false},
      {"the END marker at the last byte, then a held connection", {bytes(kOk + atTheEnd)}, atTheEnd, true},
      {"the END marker at the last byte, then more", {bytes(kOk + atTheEnd + "\n")}, std::nullopt, false},
      {"the END marker at the byte before it, then the close", {bytes(kOk + before), kClose}, before, false},
      {"a length past the buffer, the key early", {bytes(withLength(20000) + kKey + std::string(20000, 'x'))}, kKey,
       false},
  });

  // In pieces: each receive's room is what the buffer has left, and the
  // one after it is full has room for one byte.
  std::vector<Step> pieces;
  const std::string reply = kOk + atTheEnd;
  for (std::size_t at = 0; at < reply.size(); at += 3000) pieces.push_back(bytes(reply.substr(at, 3000)));
  pieces.push_back(kClose);
  KeyRead read = readFrom(pieces);
  EXPECT_EQ(read.key, atTheEnd);
  EXPECT_EQ(read.raw, reply);
  ASSERT_EQ(read.receives.size(), 4u);
  EXPECT_EQ(read.receives[0].room, buffer);
  EXPECT_EQ(read.receives[1].room, buffer - 3000);
  EXPECT_EQ(read.receives[2].room, buffer - 6000);
  EXPECT_EQ(read.receives[3].room, 1u);
}

}  // namespace
