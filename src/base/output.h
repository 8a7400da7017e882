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
};

// Unbuffered process streams; failed writes are ignored.
Output& standardOutput();
Output& standardError();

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
