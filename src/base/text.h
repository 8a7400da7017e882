// Text formatting shared by every module's messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chainpeek {

// A double-quoted text with backslash escapes for '"', '\\' and everything
// that is not printable (invalid UTF-8 bytes as \xNN), as "%q" prints it.
std::string quote(std::string_view text);

// Text from a certificate or a peer made safe for a terminal: every byte of
// a control character (below 0x20, 0x7F, and U+0080..U+009F as UTF-8), of a
// bidirectional embedding, override or isolate (U+202A..U+202E,
// U+2066..U+2069), and every stray byte 0x80..0x9F outside a UTF-8 sequence
// (a control to 8-bit terminals) becomes "\xhh"; everything else, UTF-8
// included, is kept.
std::string escapeControls(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string asciiLower(std::string_view text);

// The system's text for an errno value, in lower case ("connection refused").
std::string errnoText(int errnum);

// "[a b c]": elements separated by single spaces, not quoted.
std::string formatList(const std::vector<std::string>& items);

}  // namespace chainpeek
