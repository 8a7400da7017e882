// Text formatting shared by every module's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chainpeek {

// A double-quoted text with backslash escapes for '"', '\\' and everything
// that is not printable (invalid UTF-8 bytes as \xNN), as "%q" prints it.
std::string quote(std::string_view text);

// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when
// it is not valid UTF-8 (overlong forms and surrogates included).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// Characters that print nothing yet reorder or break the line a terminal
// shows, so a name could pass for another one: the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the line and
// paragraph separators (U+2028, U+2029).
bool isLayoutControl(uint32_t cp);

// What no escape path lets through raw: C0, DEL, C1 (U+0080..U+009F) and
// the layout controls above.
bool isTerminalControl(uint32_t cp);

// quote() of at most maxBytes of `text`, cut before a UTF-8 sequence that
// would not fit, with "…" after the closing quote when anything was cut.
std::string quoteCut(std::string_view text, size_t maxBytes);

// Text from a certificate or a peer made safe for a terminal: every byte of
// a terminal control (above) and every stray byte 0x80..0x9F outside a
// UTF-8 sequence (a control to 8-bit terminals) becomes "\xhh"; everything
// else, UTF-8 included, is kept.
std::string escapeControls(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string asciiLower(std::string_view text);

// The system's text for an errno value, in lower case ("connection refused").
std::string errnoText(int errnum);

// "[a b c]": elements separated by single spaces, not quoted.
std::string formatList(const std::vector<std::string>& items);

}  // namespace chainpeek
