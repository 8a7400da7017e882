// `cmake --install` of this build tree lays out a system tool: the binary,
// the manual page, the bash completion and the README, under DESTDIR and
// the prefix. The Debian-only files (compressed page, copyright, changelog)
// stay out of a plain install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallTarget, HonoursDestdirAndPrefix) {
  testing::TempDir dest("chainpeek-install");
  ASSERT_TRUE(dest.ok());
  ProcessOptions o;
  o.env = {"DESTDIR=" + dest.path() + "/stage"};
  ProcessResult r = runProcess("/usr/bin/env", {"cmake", "--install", CHAINPEEK_BUILD_DIR, "--prefix", "/opt/cp"}, o);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

  const std::string root = dest.path() + "/stage/opt/cp/";
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest.path()))
    if (!e.is_directory()) files.insert(std::filesystem::relative(e.path(), root).string());
  EXPECT_EQ(files, (std::set<std::string>{"bin/chainpeek", "share/man/man1/chainpeek.1",
                                          "share/bash-completion/completions/chainpeek",
                                          "share/doc/chainpeek/README.md",
                                          "share/doc/chainpeek/chainpeek.schema.json"}));

  struct stat st {};
  ASSERT_EQ(::stat((root + "bin/chainpeek").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(root + "share/man/man1/chainpeek.1"), readFile(CHAINPEEK_SOURCE_DIR "/doc/chainpeek.1"));
  EXPECT_EQ(readFile(root + "share/bash-completion/completions/chainpeek"),
            readFile(CHAINPEEK_SOURCE_DIR "/packaging/bash-completion/chainpeek"));
  EXPECT_EQ(readFile(root + "share/doc/chainpeek/README.md"), readFile(CHAINPEEK_SOURCE_DIR "/README.md"));
  EXPECT_EQ(readFile(root + "share/doc/chainpeek/chainpeek.schema.json"),
            readFile(CHAINPEEK_SOURCE_DIR "/doc/chainpeek.schema.json"));

  ProcessResult version = runProcess(root + "bin/chainpeek", {"-version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with("chainpeek ")) << version.out;
}

}  // namespace
}  // namespace chainpeek::testsupport
