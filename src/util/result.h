// Result<T, E>: a value or an error, with std::expected-style member names.
// Failures travel as values across every library boundary; a Result that is
// read the wrong way (value() on an error, error() on a value) is a broken
// invariant and aborts.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/fatal.h"

namespace quelmar {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> make_unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : data_(std::in_place_index<0>, v) {}
    Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& v) : data_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    Result(Unexpected<G> u) : data_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        check_value();
        return std::get<0>(data_);
    }
    const T& value() const& {
        check_value();
        return std::get<0>(data_);
    }
    T&& value() && {
        check_value();
        return std::get<0>(std::move(data_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        check_error();
        return std::get<1>(data_);
    }
    const E& error() const& {
        check_error();
        return std::get<1>(data_);
    }
    E&& error() && {
        check_error();
        return std::get<1>(std::move(data_));
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
    }

    // f: T -> Result<U, E>
    template <class F>
    auto and_then(F&& f) && {
        using R = std::invoke_result_t<F, T&&>;
        if (has_value()) return std::forward<F>(f)(std::get<0>(std::move(data_)));
        return R(Unexpected<E>{std::get<1>(std::move(data_))});
    }
    // f: T -> U
    template <class F>
    auto transform(F&& f) && {
        using U = std::invoke_result_t<F, T&&>;
        if (has_value()) return Result<U, E>(std::forward<F>(f)(std::get<0>(std::move(data_))));
        return Result<U, E>(Unexpected<E>{std::get<1>(std::move(data_))});
    }
    // f: E -> G
    template <class F>
    auto transform_error(F&& f) && {
        using G = std::invoke_result_t<F, E&&>;
        if (has_value()) return Result<T, G>(std::get<0>(std::move(data_)));
        return Result<T, G>(Unexpected<G>{std::forward<F>(f)(std::get<1>(std::move(data_)))});
    }

 private:
    void check_value() const {
        if (!has_value()) fatal("Result::value() called on an error");
    }
    void check_error() const {
        if (has_value()) fatal("Result::error() called on a value");
    }
    std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : error_(std::move(u.error)), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {
        if (!ok_) fatal("Result::value() called on an error");
    }
    E& error() & {
        check_error();
        return error_;
    }
    const E& error() const& {
        check_error();
        return error_;
    }
    E&& error() && {
        check_error();
        return std::move(error_);
    }
    template <class F>
    auto and_then(F&& f) && {
        using R = std::invoke_result_t<F>;
        if (ok_) return std::forward<F>(f)();
        return R(Unexpected<E>{std::move(error_)});
    }
    template <class F>
    auto transform_error(F&& f) && {
        using G = std::invoke_result_t<F, E&&>;
        if (ok_) return Result<void, G>();
        return Result<void, G>(Unexpected<G>{std::forward<F>(f)(std::move(error_))});
    }

 private:
    void check_error() const {
        if (ok_) fatal("Result::error() called on a value");
    }
    E error_{};
    bool ok_ = true;
};

}  // namespace quelmar

#define QUELMAR_CONCAT_INNER(a, b) a##b
#define QUELMAR_CONCAT(a, b) QUELMAR_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result; on error returns that error from the enclosing
// function (whose error type must be constructible from it).
#define TRY(expr) TRY_MAP(expr, std::identity{})

// TRY_ASSIGN(lhs, expr): like TRY, but moves the value into lhs ("auto x" works).
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_MAP(lhs, expr, std::identity{})

// TRY_MAP(expr, map), TRY_ASSIGN_MAP(lhs, expr, map): like TRY and TRY_ASSIGN,
// but an error leaves through `map`, a callable from the expression's error to
// the enclosing function's, where two layers meet.
#define TRY_MAP(expr, map)                                                                    \
    do {                                                                                      \
        auto&& quelmar_try_result_ = (expr);                                                  \
        if (!quelmar_try_result_.has_value())                                                 \
            return ::quelmar::make_unexpected((map)(std::move(quelmar_try_result_).error())); \
    } while (false)
#define TRY_ASSIGN_MAP(lhs, expr, map) \
    TRY_ASSIGN_IMPL(QUELMAR_CONCAT(quelmar_try_, __LINE__), lhs, expr, map)
// tmp names a variable and lhs may be a declaration: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr, map)                                                \
    auto tmp = (expr);                                                                      \
    if (!tmp.has_value()) return ::quelmar::make_unexpected((map)(std::move(tmp).error())); \
    lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
