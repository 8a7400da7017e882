// A bounds-checked reader for BER (X.690 basic encoding rules) as bundle
// files use it: lengths in any definite form, and the indefinite form on
// constructed elements, ended by two zero octets. Certificates themselves
// are DER and go to der::Reader; this reads only the wrappers around them.
#pragma once

#include "base/bytes.h"
#include "x509/der.h"

namespace chainpeek::x509::ber {

// Finding where an indefinite element ends means reading all it holds, so
// nesting is limited; a PKCS#7 bundle's certificates sit four levels deep.
inline constexpr int kMaxDepth = 16;

struct Element {
  der::Tag tag;
  ByteView content;  // without the end-of-contents octets
  ByteView whole;    // identifier, length, content and end-of-contents
};

class Reader {
 public:
  explicit Reader(ByteView data) : in_(data) {}

  bool empty() const { return in_.empty(); }

  // The next element, which must carry the expected tag. Nothing is
  // consumed when it does not, or when it is malformed or nested too deep.
  bool read(der::Tag expected, Element& out);
  // Reads it when the next tag matches; only a malformed element with that
  // tag fails.
  bool readOptional(der::Tag expected, Element& out, bool& present);
  // The next element, whatever its tag.
  bool readAny(Element& out);
  // A reader over a constructed element's content, one level deeper.
  Reader inside(const Element& element) const { return Reader(element.content, depth_ + 1); }

 private:
  Reader(ByteView data, int depth) : in_(data), depth_(depth) {}

  chainpeek::Reader in_;
  int depth_ = 0;
};

}  // namespace chainpeek::x509::ber
