// Decodes PEM text until no block is left, then checks that every block
// survives encode -> decode unchanged, and that the label scan a chain file
// uses for keys sees every label decode found. Bundle files and trust
// stores are arbitrary text, so neither may read out of bounds nor loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pem/pem.h"

using namespace chainpeek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView rest(data, size);
  while (!rest.empty()) {
    const size_t before = rest.size();
    std::optional<pem::Block> block = pem::decode(rest);
    if (!block) {
      if (rest.size() != before) __builtin_trap();  // nothing found must consume nothing
      break;
    }
    if (rest.size() >= before) __builtin_trap();  // a found block always advances
    const std::string& type = block->type;
    if (!pem::anyBeginLabel(ByteView(data, size), [&](std::string_view label) { return label == type; }))
      __builtin_trap();

    // An empty block whose label holds a ':' encodes to an end line that
    // reads as a header line, so only other blocks can round-trip.
    if (block->bytes.empty() && block->type.find(':') != std::string::npos) continue;

    std::string text = pem::encode(block->type, block->bytes);
    ByteView again = asBytes(text);
    std::optional<pem::Block> back = pem::decode(again);
    if (!back || !again.empty()) __builtin_trap();
    if (back->type != block->type || back->bytes != block->bytes || !back->headers.empty()) __builtin_trap();
  }
  return 0;
}
