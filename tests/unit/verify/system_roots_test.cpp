/*
 * Checks how the system's root certificates are gathered from files and directories, and that the
 * resulting pool can end real chains. Each fixture test lays out files, directories and links in a
 * temporary directory, passes their paths to loadSystemRoots, and compares the DER of the loaded
 * certificates in order. In a SystemRootPaths value the first list holds files, tried until one
 * can be read, and the second holds directories, which add to the same pool. One test instead
 * checks how environment variables choose those lists, and the last runs a full verification over
 * a loaded store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"
#include "verify/file_io.h"
#include "verify/system_roots.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

// Gives each test its own temporary directory and three distinct roots. The helpers take names
// relative to that directory, and a subdirectory is made with mkdir before anything is put in it.
class SystemStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a directory
  // that could not be created.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string path(const std::string& rel) { return dir_ + "/" + rel; }
  std::string write(const std::string& rel, const std::string& content) { return tmp_.write(rel, content); }
  std::string mkdir(const std::string& rel) {
    ::mkdir(path(rel).c_str(), 0755);
    return path(rel);
  }
  // The target is stored exactly as given, and tests rely on it: "z.pem" makes a link local to its
  // directory, while path(...) makes one whose target contains a path.
  void link(const std::string& target, const std::string& rel) { ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0); }

  // A failed load gives an empty list, the same as an empty store. A test that expects no
  // certificates must therefore look at the error too.
  static std::vector<Bytes> ders(const Result<std::shared_ptr<const CertPool>>& r) {
    std::vector<Bytes> out;
    if (!r.ok()) return out;
    for (const auto& c : r.value()->certs()) out.push_back(c->cert().der);
    return out;
  }

  chainpeek::testing::TempDir tmp_{"verify-store"};
  // Refers into tmp_, so tmp_ has to be declared first: members are initialised in declaration
  // order.
  const std::string& dir_ = tmp_.path();
  Cert a_ = rootCA("Store A", makeKey(KeyKind::EcP256, 0, 11));
  Cert b_ = rootCA("Store B", makeKey(KeyKind::EcP256, 0, 12));
  Cert c_ = rootCA("Store C", makeKey(KeyKind::EcP256, 0, 13));
};

TEST_F(SystemStore, MissingFilesAndDirectoriesGiveAnEmptyStoreWithoutError) {
  // An absent path is not an error, unlike one that exists but cannot be read as a file or
  // directory.
  auto r = loadSystemRoots({{path("absent.crt")}, {path("absent-dir")}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r.value()->empty());
}

TEST_F(SystemStore, FirstReadableFileWinsAndEarlierErrorsAreForgiven) {
  mkdir("not-a-file");
  write("first.crt", a_.pem());
  write("second.crt", b_.pem());
  // The directory in second place fails to read, but first.crt then succeeds, which drops that
  // error and ends the search before second.crt. Only A is loaded.
  auto r = loadSystemRoots({{path("absent.crt"), path("not-a-file"), path("first.crt"), path("second.crt")}, {}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(ders(r), std::vector<Bytes>{a_.der});
}

TEST_F(SystemStore, ErrorsSurfaceOnlyWhenTheStoreIsEmpty) {
  mkdir("not-a-file");
  write("plain-file", "x");
  struct Case {
    const char* name;
    SystemRootPaths paths;
    std::string error;  // empty: loads
  };
  mkdir("holder");
  write("holder/a.pem", a_.pem());
  // In the last row the empty file reads without error, so the search stops there with no
  // certificates. The directory listed after it is never tried and reports nothing.
  const Case cases[] = {
      {"unreadable file, nothing else", {{path("not-a-file")}, {}}, "read " + path("not-a-file") + ": is a directory"},
      {"directory that is a file", {{}, {path("plain-file")}}, "open " + path("plain-file") + ": not a directory"},
      {"first error is the one reported", {{path("not-a-file")}, {path("plain-file")}},
       "read " + path("not-a-file") + ": is a directory"},
      {"error, but a directory filled the store", {{path("not-a-file")}, {path("holder")}}, ""},
      {"an empty readable file ends the file search", {{path("holder/empty"), path("not-a-file")}, {}}, ""},
  };
  // Creating this after the table is fine because the rows hold only path strings; the disk is
  // first read in the loop.
  write("holder/empty", "");
  for (const auto& c : cases) {
    auto r = loadSystemRoots(c.paths);
    EXPECT_EQ(r.ok() ? "" : r.error().text, c.error) << c.name;
  }
}

TEST_F(SystemStore, FilesOverTheSizeLimitCountAsUnreadable) {
  // Sparse: the size is claimed without writing the bytes.
  std::string big = write("big.pem", a_.pem());
  // Extends the file to one byte over the limit. The valid certificate stays at its start, so A
  // would show up in the results if the limit were not applied.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxFileSize) + 1), 0);
  mkdir("certs");
  write("certs/b.pem", b_.pem());
  // A hard link shares the file's oversized content and is not a symbolic link, so the rule for
  // local links cannot be what skips it. Its name sorts before b.pem, so the failure comes first.
  ASSERT_EQ(::link(big.c_str(), path("certs/a-big.pem").c_str()), 0);
  struct Case {
    const char* name;
    SystemRootPaths paths;
    std::string error;  // empty: loads
    std::vector<Bytes> ders;
  };
  // /dev/zero has no end and reports no useful size, so that row passes only if the limit is
  // applied to the bytes actually read.
  const Case cases[] = {
      {"too large, nothing else", {{big}, {}}, "read " + big + ": file too large", {}},
      {"an endless device", {{"/dev/zero"}, {}}, "read /dev/zero: file too large", {}},
      {"the search goes on to the next file", {{big, path("certs/b.pem")}, {}}, "", {b_.der}},
      {"a directory entry too large is passed over", {{}, {path("certs")}}, "", {b_.der}},
  };
  for (const auto& c : cases) {
    auto r = loadSystemRoots(c.paths);
    EXPECT_EQ(r.ok() ? "" : r.error().text, c.error) << c.name;
    EXPECT_EQ(ders(r), c.ders) << c.name;
  }
}

TEST_F(SystemStore, DirectoriesAreReadInNameOrderSkippingLocalLinks) {
  mkdir("certs");
  mkdir("elsewhere");
  write("certs/m.pem", b_.pem());
  write("certs/z.pem", c_.pem());
  write("elsewhere/a.crt", a_.pem());
  write("certs/notes.txt", "no certificates here\n");
  mkdir("certs/subdir");
  // A local link sorting first: read, it would put C before B.
  link("z.pem", "certs/0hash.0");
  // A link with a path in its target is read like a file.
  link(path("elsewhere/a.crt"), "certs/y.pem");
  auto r = loadSystemRoots({{}, {path("certs")}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // By name, m.pem gives B, y.pem leads to A and z.pem gives C. The text file and the subdirectory
  // add nothing and cause no error.
  EXPECT_EQ(ders(r), (std::vector<Bytes>{b_.der, a_.der, c_.der}));
}

TEST_F(SystemStore, DuplicatesAcrossFileAndDirectoriesEnterOnce) {
  // The layout of a distribution store: one bundle file, then the same
  // roots again as per-root files and hashed links in the directory.
  mkdir("certs");
  mkdir("share");
  write("certs/bundle.crt", a_.pem() + b_.pem());
  write("share/A.crt", a_.pem());
  write("share/B.crt", b_.pem());
  write("share/C.crt", c_.pem());
  link(path("share/A.crt"), "certs/A.pem");
  link(path("share/B.crt"), "certs/B.pem");
  link(path("share/C.crt"), "certs/C.pem");
  link("A.pem", "certs/1111.0");
  link("C.pem", "certs/2222.0");
  // The bundle supplies A and B. The directory then offers both again, from the bundle itself and
  // through links, and only C is new. Duplicates are recognised by certificate, not by path.
  auto r = loadSystemRoots({{path("certs/bundle.crt")}, {path("certs")}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(ders(r), (std::vector<Bytes>{a_.der, b_.der, c_.der}));
}

TEST_F(SystemStore, EnvironmentReplacesTheLists) {
  // Copies the value into a string, because a later setenv may invalidate the pointer getenv
  // returned. nullopt keeps "unset" apart from "set but empty".
  auto saved = [](const char* n) { const char* v = std::getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
  auto file = saved("SSL_CERT_FILE"), dirs = saved("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", "/some/file.pem", 1);
  // The empty element between the two colons is kept as an empty directory name rather than
  // dropped.
  setenv("SSL_CERT_DIR", "/one:/two::/three", 1);
  SystemRootPaths p = systemRootPaths();
  EXPECT_EQ(p.files, std::vector<std::string>{"/some/file.pem"});
  EXPECT_EQ(p.directories, (std::vector<std::string>{"/one", "/two", "", "/three"}));
  // An empty variable counts as unset here, so the built-in file list comes back.
  setenv("SSL_CERT_FILE", "", 1);
  unsetenv("SSL_CERT_DIR");
  p = systemRootPaths();
  EXPECT_EQ(p.files.size(), 6u);
  EXPECT_EQ(p.files.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(p.files.back(), "/etc/ssl/cert.pem");
  EXPECT_EQ(p.directories, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));
  // The environment belongs to the whole process, so the old values are put back for other tests.
  // The checks above are EXPECTs, which do not return early, so a failed one still reaches this
  // point.
  if (file) setenv("SSL_CERT_FILE", file->c_str(), 1); else unsetenv("SSL_CERT_FILE");
  if (dirs) setenv("SSL_CERT_DIR", dirs->c_str(), 1); else unsetenv("SSL_CERT_DIR");
}

TEST_F(SystemStore, StoreCertificatesAreRootsWithoutFurtherTests) {
  // A non-CA certificate in the store still ends chains.
  Cert notCa = selfSign(CertSpec().withCN("Odd Root").with(ext::basicConstraints(false)));
  write("store.pem", notCa.pem() + a_.pem());
  auto r = loadSystemRoots({{path("store.pem")}, {}});
  // No separate check of r is needed: a failed load gives an empty list, which differs from the
  // two certificates expected.
  EXPECT_EQ(ders(r), (std::vector<Bytes>{notCa.der, a_.der}));
}

// Store roots are held as DER and parsed when a chain search first looks at
// them; ordering the candidates and checking the signature must work on them
// exactly as on roots parsed at once.
TEST_F(SystemStore, StoreRootsServeChainsInKeyIdentifierOrder) {
  Key key = makeKey(KeyKind::EcP256, 0, 14);
  // Makes roots that share subject and key, so each can verify the same leaf. They differ in
  // serial number and in the subject key identifier, which nullopt leaves out.
  auto root = [&](std::optional<Bytes> ski, int serial) {
    CertSpec s = CertSpec().withCN("Same Root").withKey(key).withSerial(serial);
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign)};
    if (ski) s.with(ext::subjectKeyId(*ski));
    return selfSign(s);
  };
  Cert mismatch = root(Bytes{1, 2, 3}, 1), absent = root(std::nullopt, 2), match = root(keyIdOf(key), 3);
  // Stored in the reverse of the expected order, so a search that merely followed file order would
  // fail.
  write("store.pem", mismatch.pem() + absent.pem() + match.pem());
  auto store = loadSystemRoots({{path("store.pem")}, {}});
  ASSERT_TRUE(store.ok()) << store.error().text;

  CertSpec leafSpec = CertSpec().withCN("leaf.test");
  // The authority key identifier equals the subject key identifier of match alone, which is what
  // ranks the three candidates.
  leafSpec.extensions = {ext::dnsNames({"leaf.test"}), ext::authorityKeyId(keyIdOf(key))};
  Cert leaf = issue(leafSpec, DistinguishedName::cn("Same Root"), key);
  VerifyOptions opts;
  opts.dnsName = "leaf.test";
  opts.roots = store.value();
  // With no intermediates, each chain has to go straight from the leaf to a store root.
  opts.intermediates = std::make_shared<CertPool>();
  opts.currentTime = wallClockNow();
  auto chains = verify(handleOf(leaf), opts);
  ASSERT_TRUE(chains.ok()) << chains.error().text;
  ASSERT_EQ(chains.value().size(), 3u);
  // A matching identifier comes first, a missing one next, and a conflicting one last. The
  // conflicting root is still tried, since the identifier only orders candidates and does not
  // exclude them.
  EXPECT_EQ(dersOf(chains.value()[0]), (std::vector<Bytes>{leaf.der, match.der}));
  EXPECT_EQ(dersOf(chains.value()[1]), (std::vector<Bytes>{leaf.der, absent.der}));
  EXPECT_EQ(dersOf(chains.value()[2]), (std::vector<Bytes>{leaf.der, mismatch.der}));
}

}  // namespace
}  // namespace chainpeek::verify::test
