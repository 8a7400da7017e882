#include <gtest/gtest.h>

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

}  // namespace
}  // namespace chainpeek::cli
