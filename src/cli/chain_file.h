// A chain file: the certificates a server would send, read from a PEM file
// instead of a handshake, under the same bounds as the handshake's list.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::cli {

// The DER of each CERTIFICATE block, in the file's order, every one parsed
// by the certificate parser the handshake uses. The error is the whole
// sentence the run ends with: the file could not be read (16 MiB at most),
// holds a private key (nothing of it is kept), holds no certificate, holds
// more DER than a server's Certificate message may carry, or holds a
// certificate that does not parse.
Result<std::vector<Bytes>> readChainFile(const std::string& path);

}  // namespace chainpeek::cli
