#include "verify/system_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "pem/pem.h"
#include "verify/bundle.h"
#include "verify/cert_pool.h"
#include "verify/file_io.h"

namespace chainpeek::verify {
namespace {

const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const kCertDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

using FileId = std::pair<dev_t, ino_t>;

class StoreLoader {
 public:
  // Takes the file's text and keeps it, so the remembered block texts can be
  // views into it rather than copies.
  void addCertificates(Bytes&& fileText) {
    heldTexts_.push_back(std::move(fileText));
    ByteView rest = heldTexts_.back();
    while (!rest.empty()) {
      ByteView before = rest;
      std::optional<pem::Block> block = pem::decode(rest);
      if (!block) break;
      // Remember the text each block came from: a later file holding
      // exactly that text can only yield that block again.
      seenBlockText_.emplace(asText(before.first(before.size() - rest.size())));
      if (!isCertificateBlock(*block)) continue;
      // A distribution store lists most roots two or three times (bundle
      // file, per-root file, link); a copy already held is not parsed again.
      if (pool_->containsDer(block->bytes)) continue;
      // Only what parses joins the pool, but it joins in compact form.
      auto cert = x509::parseCertificate(block->bytes);
      if (cert) pool_->add(PooledCert::compact(std::move(block->bytes), cert.value()));
    }
  }

  // The file list: stops at the first readable file.
  void loadFirstFile(const std::vector<std::string>& files) {
    for (const std::string& path : files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        noteError(fileError("open", path, errno), errno);
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) == 0) seen_.insert({st.st_dev, st.st_ino});
      auto data = readFd(fd, path);
      ::close(fd);
      if (!data) {
        noteError(data.error(), 0);
        continue;
      }
      addCertificates(std::move(data.value()));
      return;
    }
  }

  void loadDirectory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      noteError(fileError("open", dir, errno), errno);
      return;
    }
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      struct dirent* entry = ::readdir(d);
      if (entry == nullptr) {
        if (errno != 0) noteError(fileError("read", dir, errno), errno);
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR) continue;
      if ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) && isLinkWithinDirectory(::dirfd(d), name))
        continue;
      names.push_back(std::move(name));
    }
    int dfd = ::dirfd(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) readEntry(dfd, name);
    ::closedir(d);
  }

  Result<std::shared_ptr<const CertPool>> finish() {
    if (pool_->empty() && firstError_) return *firstError_;
    return std::shared_ptr<const CertPool>(std::move(pool_));
  }

 private:
  // Links to a name in the same directory (the hashed names that point to
  // the per-root files) would only repeat what the directory already holds.
  static bool isLinkWithinDirectory(int dfd, const std::string& name) {
    char target[4096];
    ssize_t n = ::readlinkat(dfd, name.c_str(), target, sizeof target);
    if (n < 0) return false;  // not a link (or unreadable): read it as a file
    return std::find(target, target + n, '/') == target + n;
  }

  // Entries that cannot be read as regular files are ignored; non-blocking
  // so that a FIFO in the directory cannot stall the load.
  void readEntry(int dfd, const std::string& name) {
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !seen_.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      return;
    }
    auto data = readFd(fd, name, st);
    ::close(fd);
    // The per-root files of a distribution store repeat, byte for byte,
    // what its bundle file held; such a file is not decoded again.
    if (data && seenBlockText_.count(asText(data.value())) == 0) addCertificates(std::move(data.value()));
  }

  void noteError(Error e, int errnum) {
    if (errnum == ENOENT) return;  // a missing file or directory is no failure
    if (!firstError_) firstError_ = std::move(e);
  }

  std::shared_ptr<CertPool> pool_ = std::make_shared<CertPool>();
  std::optional<Error> firstError_;
  std::set<FileId> seen_;
  std::vector<Bytes> heldTexts_;
  std::unordered_set<std::string_view, TailHash> seenBlockText_;
};

std::vector<std::string> splitColons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    out.push_back(s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

}  // namespace

SystemRootPaths systemRootPaths() {
  SystemRootPaths paths;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') {
    paths.files.push_back(file);
  } else {
    paths.files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (dirs != nullptr && *dirs != '\0') {
    paths.directories = splitColons(dirs);
  } else {
    paths.directories.assign(std::begin(kCertDirectories), std::end(kCertDirectories));
  }
  return paths;
}

Result<std::shared_ptr<const CertPool>> loadSystemRoots(const SystemRootPaths& paths) {
  StoreLoader loader;
  loader.loadFirstFile(paths.files);
  for (const std::string& dir : paths.directories) loader.loadDirectory(dir);
  return loader.finish();
}

Result<std::shared_ptr<const CertPool>> systemRoots() {
  // Never destroyed: freeing a store of well over a hundred roots at exit
  // is work that nobody waits for.
  static std::once_flag once;
  static const Result<std::shared_ptr<const CertPool>>* store = nullptr;
  std::call_once(once, [] { store = new Result<std::shared_ptr<const CertPool>>(loadSystemRoots(systemRootPaths())); });
  return *store;
}

}  // namespace chainpeek::verify
