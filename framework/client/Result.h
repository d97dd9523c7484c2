// The outcome of a step that can fail: its value, or the words saying why not.
// (std::expected needs C++23; the project builds as C++20.)
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarvelle {

// Why a step failed, as text for the log or the user.
struct Failure {
    std::string why;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : mState(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : mState(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return mState.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Asking a failure for its value (or a value for its error) throws std::bad_variant_access.
    T& value() & { return std::get<0>(mState); }
    const T& value() const& { return std::get<0>(mState); }
    T&& value() && { return std::get<0>(std::move(mState)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(mState).why; }

private:
    std::variant<T, Failure> mState;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : mFailure(std::move(failure)) {}

    bool ok() const noexcept { return !mFailure; }
    explicit operator bool() const noexcept { return ok(); }

    const std::string& error() const { return mFailure.value().why; }

private:
    std::optional<Failure> mFailure;
};

}  // namespace tarvelle
