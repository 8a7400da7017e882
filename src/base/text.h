// Text formatting shared by every module's messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chainpeek {

// A double-quoted text with backslash escapes for '"', '\\' and everything
// that is not printable (invalid UTF-8 bytes as \xNN), as "%q" prints it.
std::string quote(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string asciiLower(std::string_view text);

// The system's text for an errno value, in lower case ("connection refused").
std::string errnoText(int errnum);

// "[a b c]": elements separated by single spaces, not quoted.
std::string formatList(const std::vector<std::string>& items);

}  // namespace chainpeek
