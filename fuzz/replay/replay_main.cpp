// Replays fuzz inputs through a target's entry point without libFuzzer, so
// the sanitizer build of the test suite runs every seed and every input a
// fuzzer once found. Each argument is a file or a directory whose regular
// files are replayed in name order; the empty input, which libFuzzer always
// tries first, is replayed too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Far above any seed; a file over it is a mistake worth failing on, not
// something to load.
constexpr std::uintmax_t kMaxInputSize = 16u << 20;

bool readFile(const fs::path& path, std::vector<char>& out) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxInputSize) return false;
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && out.size() == size;
}

// The input gets a heap block of exactly its size, so ASan reports a read
// one byte past the end, as it would under libFuzzer.
void runOne(const std::vector<char>& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
        return 2;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // A target whose seeds went missing would otherwise pass having tested
  // nothing.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());

  std::printf("replaying the empty input\n");
  std::fflush(stdout);
  runOne({});
  for (const fs::path& path : inputs) {
    std::vector<char> bytes;
    if (!readFile(path, bytes)) {
      std::fprintf(stderr, "cannot read %s (or it is over %ju bytes)\n", path.c_str(), kMaxInputSize);
      return 2;
    }
    // Printed before the run, so a crash names the input that caused it.
    std::printf("replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stdout);
    runOne(bytes);
  }
  std::printf("%zu inputs replayed\n", inputs.size() + 1);
  return 0;
}
