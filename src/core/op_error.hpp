// The failures that name an op: their message keeps the whole name.
#pragma once

#include <stdexcept>
#include <string>

namespace pipeline {

// A std::runtime_error whose message is a fixed prefix followed by an op name.
// what() is a C string, cut at the first NUL, which is all a native caller of
// the capsule can pass anyway; message() keeps every byte of the name, NULs
// and bytes that are not UTF-8 included, for the module's translation into a
// Python RuntimeError.
class OpError : public std::runtime_error {
public:
    OpError(const char* prefix, const std::string& name)
        : OpError(std::string(prefix).append(name)) {}

    const std::string& message() const noexcept { return message_; }

private:
    explicit OpError(std::string message)
        : std::runtime_error(message), message_(std::move(message)) {}

    std::string message_;
};

} // namespace pipeline
