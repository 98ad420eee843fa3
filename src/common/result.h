#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nimbel {

// Either a value or an error text. The error text is what a user or a log line
// shows: the system's own description where there is one.
template <class T>
class [[nodiscard]] Result {
public:
    static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result fail(std::string error) { return Result(std::in_place_index<1>, std::move(error)); }

    explicit operator bool() const noexcept { return state_.index() == 0; }
    bool has_value() const noexcept { return state_.index() == 0; }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& error() const { return std::get<1>(state_); }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}
    std::variant<T, std::string> state_;
};

// Success or an error text, for operations that yield nothing.
class [[nodiscard]] Status {
public:
    static Status ok() { return Status(); }
    static Status fail(std::string error) { return Status(std::move(error)); }

    explicit operator bool() const noexcept { return ok_; }
    const std::string& error() const noexcept { return error_; }

private:
    Status() = default;
    explicit Status(std::string error) : ok_(false), error_(std::move(error)) {}
    bool ok_ = true;
    std::string error_;
};

}  // namespace nimbel
