// The Debian package as a user gets it: `make package` builds it from a
// release tree of its own (kept under this build tree, so later runs only
// rebuild what changed), `dpkg-deb -x` unpacks it into a temporary directory,
// and the unpacked binary is run as installed. One process runs every test
// here against the one package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {
namespace {

const std::string kFarewell = "Goodbye from chainpeek " CHAINPEEK_VERSION "!\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A program found on PATH.
ProcessResult runTool(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  return runProcess("/usr/bin/env", argv, options);
}

class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProcessResult arch = runTool({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.exitStatus, 0) << arch.err;
    arch_ = trimmed(arch.out);

    ProcessOptions o;
    // A make of our own, not a child of whatever make runs the suite.
    o.unsetEnv = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"};
    if (std::getenv("CMAKE_CXX_COMPILER_LAUNCHER") == nullptr &&
        runTool({"sh", "-c", "command -v ccache"}).exitStatus == 0)
      o.env.push_back("CMAKE_CXX_COMPILER_LAUNCHER=ccache");
    ProcessResult made = runTool(
        {"make", "-C", CHAINPEEK_SOURCE_DIR, "package", "PACKAGE_BUILD=" CHAINPEEK_PACKAGE_BUILD_DIR, "JOBS=2"}, o);
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;

    deb_ = CHAINPEEK_PACKAGE_BUILD_DIR "/chainpeek_" CHAINPEEK_VERSION "-1_" + arch_ + ".deb";
    ASSERT_TRUE(std::filesystem::exists(deb_)) << deb_ << "\n" << made.out;
    unpacked_ = std::make_unique<testing::TempDir>("chainpeek-deb");
    ASSERT_TRUE(unpacked_->ok());
    ProcessResult x = runTool({"dpkg-deb", "-x", deb_, unpacked_->path()});
    ASSERT_EQ(x.exitStatus, 0) << x.err;
  }

  static void TearDownTestSuite() { unpacked_.reset(); }

  void SetUp() override {
    if (unpacked_ == nullptr || !std::filesystem::exists(binary())) GTEST_FAIL() << "the package was not built";
  }

  static std::string root() { return unpacked_->path(); }
  static std::string binary() { return root() + "/usr/bin/chainpeek"; }

  static std::string field(const std::string& name) {
    ProcessResult r = runTool({"dpkg-deb", "-f", deb_, name});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return trimmed(r.out);
  }

  static inline std::string arch_;
  static inline std::string deb_;
  static inline std::unique_ptr<testing::TempDir> unpacked_;
};

TEST_F(DebianPackage, UnpackedBinaryReportsItsVersion) {
  ProcessResult r = runProcess(binary(), {"-version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("chainpeek " CHAINPEEK_VERSION
                                                 R"( \(built \d{4}-\d\d-\d\d_\d\d:\d\d:\d\d from commit [0-9a-f]{40}\)\n)")))
      << r.out;
  // Built from the same sources as the binary under test here.
  ProcessResult here = runChainpeek({"-version"});
  EXPECT_EQ(r.out.substr(r.out.find(" from commit ")), here.out.substr(here.out.find(" from commit ")));
}

TEST_F(DebianPackage, UnpackedBinaryVerifiesAgainstABundleAndSaysGoodbye) {
  const std::vector<testing::Cert> chain = testing::chainOf(2, "localhost");
  testing::ExternalPeerOptions o;
  o.useChain(chain);
  auto peer = testing::ExternalPeer::opensslServer(o);
  ASSERT_TRUE(peer->ok()) << "openssl s_server: " << peer->startError();
  testing::TempDir dir("chainpeek-deb-roots");
  const std::string bundle = dir.write("roots.pem", chain.back().pem());

  ProcessResult r = runProcess(binary(), {"-host", "localhost", "-ip", "127.0.0.1", "-port",
                                          std::to_string(peer->port()), "-roots", bundle});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out.starts_with("I'm going to use '" + bundle + "' as my roots\n")) << r.out;
  const size_t verdict = r.out.find("\nThis connection is verified! Congratulations!\nThis is your trust anchor Root CA:\n");
  ASSERT_NE(verdict, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(chain.back().pem() + "\n" + kFarewell, verdict), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n" + kFarewell)) << r.out;
}

TEST_F(DebianPackage, ControlFields) {
  EXPECT_EQ(field("Package"), "chainpeek");
  EXPECT_EQ(field("Version"), CHAINPEEK_VERSION "-1");
  EXPECT_EQ(field("Architecture"), arch_);
  EXPECT_EQ(field("Section"), "net");
  EXPECT_EQ(field("Priority"), "optional");
  EXPECT_NE(field("Maintainer").find('@'), std::string::npos);
  const std::string description = field("Description");
  EXPECT_TRUE(description.starts_with("show and verify the certificate chain of a TLS server\n")) << description;
  EXPECT_NE(description.find("\n It then verifies the chain"), std::string::npos) << description;

  // Depends is what dpkg-shlibdeps finds for the binary that was shipped,
  // and that is a release build, not the sanitized one.
  testing::TempDir work("chainpeek-shlibdeps");
  ASSERT_TRUE(std::filesystem::create_directory(work.path() + "/debian"));
  work.write("debian/control", "Source: chainpeek\n\nPackage: chainpeek\nArchitecture: any\n");
  ProcessOptions in;
  in.workDir = work.path();
  ProcessResult shlibs = runTool({"dpkg-shlibdeps", "-O", "-e", binary()}, in);
  ASSERT_EQ(shlibs.exitStatus, 0) << shlibs.err;
  const std::string depends = field("Depends");
  EXPECT_EQ("shlibs:Depends=" + depends, trimmed(shlibs.out));
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_EQ(depends.find("asan"), std::string::npos) << depends;
  // libcurl is opened at run time, never linked, so only a hand-written
  // Recommends names it.
  EXPECT_EQ(depends.find("libcurl"), std::string::npos) << depends;
  EXPECT_EQ(field("Recommends"), "libcurl4 | libcurl3-gnutls");
}

TEST_F(DebianPackage, ContentsAndCompressedDocumentation) {
  ProcessResult listing = runTool({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  std::istringstream entries(listing.out);
  for (std::string entry; std::getline(entries, entry);)
    EXPECT_NE(entry.find(" root/root "), std::string::npos) << entry;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
    if (!e.is_directory()) files.push_back(std::filesystem::relative(e.path(), root()).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"usr/bin/chainpeek",
                                             "usr/share/bash-completion/completions/chainpeek",
                                             "usr/share/doc/chainpeek/README.md",
                                             "usr/share/doc/chainpeek/chainpeek.schema.json",
                                             "usr/share/doc/chainpeek/changelog.Debian.gz",
                                             "usr/share/doc/chainpeek/copyright",
                                             "usr/share/man/man1/chainpeek.1.gz"}));

  // Compressed without a name or a time stamp, so the bytes depend on the
  // content alone.
  struct Compressed {
    std::string path, source;
  };
  for (const Compressed& c : {Compressed{"/usr/share/man/man1/chainpeek.1.gz", "/doc/chainpeek.1"},
                              Compressed{"/usr/share/doc/chainpeek/changelog.Debian.gz", "/packaging/debian/changelog"}}) {
    const std::string gz = readFile(root() + c.path);
    ASSERT_GE(gz.size(), 10u) << c.path;
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << c.path;
    EXPECT_EQ(gz[3] & 0x08, 0) << c.path << ": original file name stored";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << c.path << ": time stamp stored";
    ProcessResult plain = runTool({"gzip", "-dc", root() + c.path});
    EXPECT_EQ(plain.out, readFile(CHAINPEEK_SOURCE_DIR + c.source)) << c.path;
  }
}

TEST_F(DebianPackage, LintianFindsNoError) {
  ProcessResult r = runTool({"lintian", "--fail-on", "error", deb_});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace chainpeek::testsupport
