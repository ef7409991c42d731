// Texts that held a password (typed at the prompt, or on their way into the
// credentials file) are overwritten before their memory goes back, so no
// later allocation, core file or swap page holds them.
#pragma once

#include <optional>
#include <string>

#include "setup/fs/ending_signals.h"

// Overwrites every byte the text's storage holds (its whole capacity, in a
// way the optimiser keeps) and empties it.
void wipeSecret(std::string& text);

// True when the two texts hold the same bytes. Compared in constant time
// and in general registers only (CRYPTO_memcmp): a vectorised compare would
// leave whole pieces of them in vector registers, which a later lazy symbol
// binding or a signal frame saves onto the stack, out of every wipe's reach.
bool sameSecret(const std::string& a, const std::string& b);

// Wipes a text (or an entry, when it holds one) on every way out while it
// lives: at its own end, and at the end of the process (exit(), the return
// from main, or a signal that ends it; AtTheEnd). A text held for the whole
// run is guarded from main. The storage the text has when the process ends
// is the one wiped: grow it before it holds the secret (reserve), or move
// it whole. Initialise an entry from the function that gives it rather than
// assign it: a moved-from short text keeps its characters.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(&text), atTheEnd_(wipeStorage, this) {}
  explicit WipedOnExit(std::optional<std::string>& entry) : entry_(&entry), atTheEnd_(wipeStorage, this) {}
  ~WipedOnExit();
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string* guarded() const;
  // Safe in a signal handler: overwrites the storage, changes nothing else.
  static void wipeStorage(void* guard);

  std::string* text_ = nullptr;
  std::optional<std::string>* entry_ = nullptr;
  AtTheEnd atTheEnd_;  // last: registered once the text is known
};
