// Console password entry.
//
// Calling order: hold a PasswordExchange for the whole exchange, naming how
// many entries it is for (main holds one for its two prompts), call
// readPassword once per prompt inside it, and let it go after the last one.
// readPassword called without one holds its own for that entry.
//
// PasswordExchange owns standard input's terminal while it lives:
// - From the start the process dumps no core (for the rest of the run).
// - It takes the terminal only as its foreground. Started in the background
//   it stops as a read there would (SIGTTIN to its group) and looks again
//   once continued; where it can't wait so (SIGTTIN ignored or blocked, an
//   orphaned group) the terminal is withheld: nothing is read or changed.
// - Each take (at the start, and at each continue in the foreground) reads
//   the settings then in force and turns canonical mode and echo off, one
//   key per read; keys typed before that were echoed, and are discarded.
//   At a continue the line being entered is shown again (prompt and "*"s).
// - Each give-back (at a stop, at the end, before a signal that ends the
//   process) puts back exactly the settings read at the last take, then
//   discards the keys not yet read unless all its entries were read: keys
//   typed after the last entry are the next reader's, none of an exchange
//   cut short is.
// - A signal that ends the process ends it stopped, in the background or
//   in the foreground: one waiting acts before any stop the exchange takes.
// - Settings change only where the terminal is no other group's foreground.
//   A group orphaned after the take can neither read nor give the terminal
//   back: the read fails and the settings stay as the exchange set them.
//   Stopped by SIGSTOP it gives nothing back; continued, settings others
//   put in place are the user's.
// When standard input is not a terminal, it only keeps core dumps off.
//
// readPassword prints the prompt, then reads one byte at a time to the
// line's end (Enter, the end of input, the terminal's end-of-input key).
// Letters and digits are stored and shown as "*", at most kPasswordMaxLength;
// backspace, delete and the terminal's erase key erase one ("\b \b"); other
// keys are dropped unseen (EntryNotes::droppedKey). Past the limit the rest
// of the line is read unseen (tooLong). The entry is one text that never
// moves, wiped on every way out (WipedOnExit) unless handed whole to the
// caller. Nothing when no character was stored, the entry was too long, or
// the input failed (readFailed: a read error, a hung-up or withheld terminal).
//
// readKeypressNoEcho reads one key so: EOF at the end of input or on failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "setup/fs/wipe.h"

constexpr std::size_t kPasswordBufferSize = 8192;
constexpr std::size_t kPasswordMaxLength = kPasswordBufferSize - 1;

class PasswordExchange {
 public:
  explicit PasswordExchange(int entries = 1);  // one held already: this one changes nothing
  ~PasswordExchange();
  PasswordExchange(const PasswordExchange&) = delete;
  PasswordExchange& operator=(const PasswordExchange&) = delete;

  // While keys come from a terminal in the exchange's settings: its erase
  // and end-of-input keys as last taken (-1 where it has none).
  struct TerminalKeys {
    bool raw = false;
    int erase = -1;
    int end = -1;
  };
  static TerminalKeys terminalKeys();
  // True while the terminal is withheld: no key may be read.
  static bool terminalWithheld();

  // readPassword's side. show prints `text` and records the line then on
  // the terminal (`prompt` and `stars` "*"s; no prompt: none), as one step
  // no stop comes between. entryRead counts an entry read to its line end.
  static void show(const char* prompt, std::size_t stars, const char* text);
  static void entryRead();

 private:
  bool outermost_ = false;
};

struct EntryNotes {
  bool droppedKey = false;
  bool tooLong = false;
  bool readFailed = false;
};

int readKeypressNoEcho();
std::optional<std::string> readPassword(const char* prompt, EntryNotes* notes = nullptr);
