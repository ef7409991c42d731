// Fetching a manager's public key from the manager itself.
//
// Calling order: getServerKey (config/config.h) parses the URL
// (parseServerUrl), connects (connectToHost), sends the request
// (buildKeyRequest) over plain TCP or TLS, reads the reply (readKeyReply)
// and takes the key from it (keyInReply). keyNameFromUrl (config/config.h)
// gives the URL's host.
//
// - The URL names the scheme ("http://" or "https://", exact case; none
//   means plain HTTP), the host and an optional port from 1 to 65535; a
//   path is ignored and the request always asks for "/public_info".
// - One direct connection per fetch (no proxy, no client certificate).
//   HTTPS is TLS 1.0 only, at security level 0 for that context alone; the
//   server certificate is not checked: the key is trusted on first use.
// - The reply is read by the reply reader (installer/reply_reader.h, lines
//   ended by LF alone taken too), 8095 bytes at most. It ends by its
//   framing; when its body can't be decoded or decodes past 8095 bytes; as
//   soon as the body holds a whole key; when the peer closes or the
//   connection fails; or, once its first bytes are in, after
//   kKeyReplyPauseMs of silence (installer/reply_pause.h), as at a close.
//   With 8095 bytes in, the next receive tells whether the text ends there
//   (a close, a failure or a silence) or goes on past the buffer.
// - A key is whole or nothing: in the decoded body's text (which ends at a
//   NUL), the first "-----BEGIN PUBLIC KEY-----" through the first
//   "-----END PUBLIC KEY-----" after it and that line's end (LF or CR LF;
//   where the text has ended, the END marker and at most a CR). It lies
//   within the first 8095 bytes of the decoded body; what follows it,
//   framed or not, is not part of it. A key cut by the buffer, the framing
//   or the close gives none, and so does a reply the reader finds invalid
//   (a header line of another form, a body framed in more ways than one).
//   A reply that does not begin with "HTTP/" is all body; the status
//   is not looked at.
// - A broken connection never raises SIGPIPE in the tool during a fetch.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "installer/reply_pause.h"
#include "installer/reply_reader.h"
#include "setup/settings.h"
#include "setup/fs/unique_fd.h"

struct ServerUrl {
  int scheme = 0;  // 0 not set, 1 plain HTTP, 2 HTTPS
  std::string host;
  int port = 0;
};

constexpr int kSchemeHttp = 1;
constexpr int kSchemeHttps = 2;
// A key reply's buffer: 8095 bytes of the reply, and room for a terminator.
constexpr std::size_t kKeyReplyBufferSize = 8096;

extern const char* keyRequestFormat;
const char* getPublicInfoPath();

// How long a reply that holds no whole key yet may fall silent before it
// is taken as ended: a manager may send text before its key, or the key in
// pieces, a moment apart.
constexpr int kKeyReplyPauseMs = 3000;

// Where the key ends in `text`: past the line end (LF, or CR LF) of the
// first "-----END PUBLIC KEY-----" after the first "-----BEGIN PUBLIC
// KEY-----", or, when `textEnded`, at the text's end where that end marker
// (and at most a CR) closes it; npos while there is no whole key.
std::size_t keyEndLineEnd(std::string_view text, bool textEnded);

// The request as sent: the template with "/public_info" and `hostHeader`.
std::string buildKeyRequest(const char* hostHeader);

// Nothing, after "Invalid value for port.\n", when the port after ":" is
// below 1 or above 65535.
std::unique_ptr<ServerUrl> parseServerUrl(const char* url);

// How a key reply is read: bounded as its buffer is.
ReplyReader::Options keyReplyOptions();
// True once the fetch has read what it needs of the reply (see above).
bool keyReplyEnded(const ReplyReader& reply);
// The whole key the reply read holds, or nothing (see above).
OptText keyInReply(const ReplyReader& reply);

// One receive: the bytes read into `room` bytes at `into`, 0 at the end,
// kReceiveFailed on a failure, kReceiveSilent when nothing came while
// `pause` waited for the peer (ReplyPause::waitForMore on the connection).
using KeyReceive = std::function<long(char* into, std::size_t room, const ReplyPause& pause)>;
constexpr long kReceiveFailed = -1;
constexpr long kReceiveSilent = -2;
// Reads a key reply through `receive` into `reply` (and its bytes into
// *raw) until keyReplyEnded or until the buffer is full, then receives one
// byte more to learn whether the text ends there; false when the first
// receive failed. The first bytes are waited for as long as the peer lets
// it; once they are in, each wait lasts at most kKeyReplyPauseMs. A failure
// or a silence later ends the reply as the peer's close does.
bool readKeyReply(const KeyReceive& receive, ReplyReader* reply, std::string* raw);

// A connected TCP socket made by connectTcp, or none (after "Couldn't
// create socket\n" or "Couldnt connect to remote host\n"; silently when the
// resolver cannot be set up).
UniqueFd connectToHost(const std::string& host, int port);

// The reply read into `reply` and *raw; false when there is none.
bool httpGetPublicInfo(const ServerUrl& url, ReplyReader* reply, std::string* raw);
bool httpsGetPublicInfo(const ServerUrl& url, ReplyReader* reply, std::string* raw);
