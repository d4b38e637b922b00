#pragma once

#include <regex>
#include <string>

namespace sandbox {

// A pattern that matches the text as it stands.
inline std::regex literalRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex(std::regex_replace(text, special, R"(\$&)"));
}

} // namespace sandbox
