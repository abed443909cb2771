// Result<T, E>: a value or an error, returned across module edges instead of throwing.
// Modeled on std::expected (C++23), which g++ 12 only offers in C++23 mode.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolm::base {

template <class E>
struct Unexpected {
    E error;
};

// Wraps an error so that it converts into any Result<T, E> whose E it fits.
template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

class BadResultAccess : public std::logic_error {
public:
    explicit BadResultAccess(const char* what) : std::logic_error(what) {}
};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, E>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    Result(Unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    Result(const Unexpected<G>& e) : v_(std::in_place_index<1>, e.error) {}

    bool ok() const { return v_.index() == 0; }
    bool has_value() const { return ok(); }
    explicit operator bool() const { return ok(); }

    // A Result that is about to end hands its value over rather than a reference to it: a reference would
    // outlive the temporary it points into (`for (auto& x : f().value())`, `const auto& y = *f()`).
    T& value() & { return check(), std::get<0>(v_); }
    const T& value() const& { return check(), std::get<0>(v_); }
    T value() && { return check(), std::get<0>(std::move(v_)); }

    E& error() & { return check_error(), std::get<1>(v_); }
    const E& error() const& { return check_error(), std::get<1>(v_); }
    E error() && { return check_error(), std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check() const {
        if (!ok()) throw BadResultAccess("Result: value() on an error");
    }
    void check_error() const {
        if (ok()) throw BadResultAccess("Result: error() on a value");
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G &&>
    Result(Unexpected<G>&& e) : has_error_(true), error_(std::move(e.error)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    Result(const Unexpected<G>& e) : has_error_(true), error_(e.error) {}

    bool ok() const { return !has_error_; }
    bool has_value() const { return ok(); }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (has_error_) throw BadResultAccess("Result: value() on an error");
    }
    E& error() & { return check_error(), error_; }
    const E& error() const& { return check_error(), error_; }
    E error() && { return check_error(), std::move(error_); }

private:
    void check_error() const {
        if (!has_error_) throw BadResultAccess("Result: error() on a value");
    }
    bool has_error_ = false;
    E error_{};
};

}  // namespace tolm::base
