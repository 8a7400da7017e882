// Where the program's messages go. Every message is written at once (one
// write per message), so the order of stdout and stderr survives exit().
#pragma once

#include <string>
#include <string_view>

namespace chainpeek {

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
  // The errno of the first write that failed, 0 while none has: a stream
  // that dropped part of what it was given must not end as a success.
  virtual int firstWriteError() const { return 0; }
  // Whether a person is likely reading: only a process stream on a terminal.
  virtual bool isTerminal() const { return false; }
};

// Whether text for people written to `out` may carry colour: `out` is a
// terminal and NO_COLOR is unset or empty.
bool colourAllowed(const Output& out);

// Unbuffered process streams. A stream that is not ready (left non-blocking
// by whoever handed it to us) is waited for, so nothing is dropped; a real
// write error ends the message, and the first one is remembered.
Output& standardOutput();
Output& standardError();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is not open. Must
// run before anything else opens a descriptor: otherwise a socket could take
// the number of a closed standard stream, and what the program prints would
// reach the peer.
void occupyClosedStandardStreams();

class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class NullOutput final : public Output {
 public:
  void write(std::string_view) override {}
};

}  // namespace chainpeek
