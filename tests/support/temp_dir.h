// A private temporary directory for one test, removed with everything in it
// when the object goes.
#pragma once

#include <string>

namespace chainpeek::testing {

class TempDir {
 public:
  // prefix names the directory: /tmp/<prefix>-XXXXXX.
  explicit TempDir(const std::string& prefix = "chainpeek-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Writes content to path()/name, replacing any file there; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace chainpeek::testing
