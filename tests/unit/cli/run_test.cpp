#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <new>
#include <stdexcept>
#include <string>

#include "base/output.h"
#include "cli/run.h"

namespace chainpeek::cli {
namespace {

// Throws from its first write, as an exhausted heap or a failed library call
// would from anywhere inside the run; keeps everything written after that.
class ThrowingOnce final : public Output {
 public:
  explicit ThrowingOnce(std::function<void()> fail) : fail_(std::move(fail)) {}
  void write(std::string_view text) override {
    if (!thrown_) {
      thrown_ = true;
      fail_();
    }
    text_.append(text);
  }
  const std::string& text() const { return text_; }

 private:
  std::function<void()> fail_;
  bool thrown_ = false;
  std::string text_;
};

TEST(Run, NothingThrownEscapesAndTheRunEndsWithOneLine) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string out;
  };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "Oh no! I ran out of memory :(\n"},
      {"library exception", [] { throw std::length_error("vector::_M_default_append"); },
       "Oh no! I hit an internal error :( err='vector::_M_default_append'\n"},
      {"anything else", [] { throw 42; }, "Oh no! I hit an internal error :(\n"},
  };
  for (const Case& c : cases) {
    ThrowingOnce out(c.fail);
    StringOutput err;
    int status = -1;
    EXPECT_NO_THROW(status = run({"chainpeek", "-version"}, out, err)) << c.name;
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(out.text(), c.out) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
  }
}

// With -json the last resort is a document too, so a script reading the
// output still gets one.
TEST(Run, WithJsonAnInternalErrorIsADocument) {
  ThrowingOnce out([] { throw std::bad_alloc(); });
  StringOutput err;
  int status = -1;
  EXPECT_NO_THROW(status = run({"chainpeek", "-json"}, out, err));
  EXPECT_EQ(status, 1);
  auto doc = nlohmann::json::parse(out.text(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out.text();
  EXPECT_EQ(doc["outcome"], "error");
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_EQ(doc["error"], "Oh no! I ran out of memory :(");
  EXPECT_EQ(err.text(), "");
}

// A -servername that cannot be a server name is a syntax error in the
// parser's form; the value is shown as given, its start only when long.
TEST(Run, RefusedServerNameIsASyntaxError) {
  StringOutput helpOut, usage;
  ASSERT_EQ(run({"chainpeek", "-h"}, helpOut, usage), 0);
  const std::string a63(63, 'a');
  const struct {
    std::string value, shown, reason;
  } cases[] = {
      {"a b..", "\"a b..\"", "not a host name"},
      {".", "\".\"", "not a host name"},
      {std::string(70000, 'a'), "\"" + a63 + "a\"\xe2\x80\xa6", "a label is longer than 63 bytes"},
      // Cut before a sequence that does not fit whole.
      {a63 + "\xc3\xbc.test", "\"" + a63 + "\"\xe2\x80\xa6", "a label is longer than 63 bytes"},
      {"\xc3\xa9t\xc3\xa9.test", "\"\xc3\xa9t\xc3\xa9.test\"", "not ASCII; give its A-label (xn--\xe2\x80\xa6) form"},
  };
  for (const auto& c : cases) {
    StringOutput out, err;
    EXPECT_EQ(run({"chainpeek", "-servername", c.value, "-ip", "127.0.0.1"}, out, err), 2) << c.shown;
    EXPECT_EQ(err.text(), "invalid value " + c.shown + " for flag -servername: " + c.reason + "\n" + usage.text());
    EXPECT_EQ(out.text(), "");
  }
}

// Standard output on a full disk, whose first write also throws: the last
// resort's line is lost too, and the loss is said once.
TEST(Run, AWriteLostAfterTheLastResortIsSaid) {
  class Full final : public Output {
   public:
    void write(std::string_view) override {
      if (!thrown_) {
        thrown_ = true;
        throw std::bad_alloc();
      }
    }
    int firstWriteError() const override { return ENOSPC; }

   private:
    bool thrown_ = false;
  };
  Full out;
  StringOutput err;
  EXPECT_EQ(run({"chainpeek", "-version"}, out, err), 1);
  EXPECT_EQ(err.text(), "chainpeek: write to standard output: no space left on device\n");
}

}  // namespace
}  // namespace chainpeek::cli
