// The pause of silence that ends a reply once it has begun.
//
// Some peers send a reply in pieces a moment apart and then neither end it
// by its framing nor close: the reply's first bytes are waited for as long
// as the peer lets it, and after them each wait for more lasts at most the
// pause its reader chose. The proxy's answer to the tunnel request and a
// manager's key reply are read this way, each with its own pause.
#pragma once

class ReplyPause {
 public:
  // The reply's first bytes are in: from now on each wait lasts at most
  // pauseMs.
  void begin(int pauseMs) { pauseMs_ = pauseMs; }
  bool begun() const { return pauseMs_ >= 0; }
  int pauseMs() const { return pauseMs_; }  // -1 before the reply has begun

  // True once `sock` has something to read (bytes, the close or an error);
  // false when the reply has begun and the pause has passed without it, or
  // when the wait itself fails. The pause ends at a fixed moment: a signal
  // (the meter's SIGWINCH or SIGALRM) that breaks the wait off does not
  // start it over, or a stream of them would never let it end.
  bool waitForMore(int sock) const;

 private:
  int pauseMs_ = -1;
};
