#pragma once

#include <stdexcept>
#include <string>

namespace nimbel {

// A failure that ends start-up: the shell prints `message`, then ": " and
// `detail` when there is one, and exits with status 101. Thrown only inside
// start-up code and caught before it could cross a C callback.
class StartupError : public std::runtime_error {
public:
    explicit StartupError(std::string message, const std::string& detail = {})
        : std::runtime_error(message), line_(detail.empty() ? std::move(message) : message + ": " + detail) {}

    // "message" or "message: detail", without a line feed.
    const std::string& line() const noexcept { return line_; }

private:
    std::string line_;
};

// Exit status of every fatal start-up failure.
inline constexpr int startup_failure_status = 101;

}  // namespace nimbel
