// A value or one message string: how every fallible operation of the core answers.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ml {

// A type of its own keeps a message apart from a successful Result<std::string>, whose value is
// text too.
struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain value or fail("...")
    // directly. The alternative is picked by index, and ok() relies on 0 meaning success.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT(google-explicit-constructor)
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Check ok() first: std::get throws std::bad_variant_access on a failure, and error() does the
    // same on a success.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    [[nodiscard]] const std::string& error() const { return std::get<1>(v_).message; }
    [[nodiscard]] Failure failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace ml
