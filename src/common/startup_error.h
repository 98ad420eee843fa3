#pragma once

#include <stdexcept>
#include <string>

namespace nimbel {

// A failure that ends start-up: the shell prints `message`, then ": " and
// `detail` when there is one, and exits with status 101. Thrown only inside
// start-up code and caught before it could cross a C callback.
class StartupError : public std::runtime_error {
public:
    explicit StartupError(std::string message, std::string detail = {})
        : std::runtime_error(message), message_(std::move(message)), detail_(std::move(detail)) {}

    const std::string& message() const noexcept { return message_; }
    const std::string& detail() const noexcept { return detail_; }

    // "message" or "message: detail", without a line feed.
    std::string line() const { return detail_.empty() ? message_ : message_ + ": " + detail_; }

private:
    std::string message_;
    std::string detail_;
};

// Exit status of every fatal start-up failure.
inline constexpr int startup_failure_status = 101;

}  // namespace nimbel
