// The system's exception and the two functions that every check ends in.
#pragma once

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vek::assert {

struct Error : public std::runtime_error {
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    Error(const Error&) = default;
    virtual ~Error() = default;
};

// "(" file "," line "):" message, with no blank between the pieces.
inline std::string compose(const char* file, int line, const std::string& message) {
    std::ostringstream text;
    text << "(" << file << "," << line << "):" << message;
    return text.str();
}

// When condition is false: writes message as a line on standard output and
// throws E carrying it.
template <int Level, class E>
void dynamic(bool condition, const std::string& message) {
    if (condition) return;
    std::cout << message << std::endl;
    throw E(message);
}

}  // namespace vek::assert
