/*
 * Builds shell command text and runs it. shellQuote passes values that isShellSafe accepts through
 * unchanged. runCommand and CommandOutput flush every stdio stream before starting the child, and
 * commandSucceeded reads the status either one gives back. CommandOutput owns its popen stream in
 * pipe_: readLine hands it to readBoundedLine, and close releases it to pclose, so any later call
 * finds no pipe.
 */
#include "setup/command.h"
#include "setup/fs/line_reader.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

bool isShellSafe(const std::string& value) {
  // An empty value is never passed through, so shellQuote turns it into '' and the shell still
  // sees one argument.
  if (value.empty()) return false;
  for (unsigned char c : value) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '/': case '.': case '_': case '-': case '+': case ',':
      case ':': case '=': case '@': case '%': case '^':
        safe = true;
        break;
      default:
        break;
    }
    if (!safe) return false;
  }
  return true;
}

std::string shellQuote(const std::string& value) {
  if (isShellSafe(value)) return value;
  std::string quoted = "'";
  for (char c : value) {
    // A quote ends the quoted run, adds an escaped quote and opens a new run, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

int runCommand(const std::string& command) {
  // Anything buffered would otherwise appear after the child's output.
  std::fflush(nullptr);
  return std::system(command.c_str());
}

bool commandSucceeded(int status) {
  // A -1 means system could not start a shell, and a child ended by a signal is not WIFEXITED, so
  // both count as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CommandOutput::CommandOutput(const std::string& command) {
  std::fflush(nullptr);
  pipe_.reset(::popen(command.c_str(), "r"));
}

bool CommandOutput::readLine(std::string* line, std::size_t bufferSize) {
  if (!pipe_) return false;
  return readBoundedLine(pipe_.get(), line, bufferSize);
}

int CommandOutput::close() {
  if (!pipe_) return -1;
  return ::pclose(pipe_.release());
}
