#pragma once
// Errors are values: every fallible call returns Result<T>, whose error is the product's own
// message text, ready to be shown or answered to a caller unchanged.
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace corvane {

template <class T>
using Result = tl::expected<T, std::string>;

using Failure = tl::unexpected<std::string>;

inline Failure fail(std::string message) { return Failure(std::move(message)); }

template <class... Args>
Failure fail(fmt::format_string<Args...> format, Args&&... args) {
    return Failure(fmt::format(format, std::forward<Args>(args)...));
}

inline Result<void> ok() { return {}; }

namespace detail {
template <class T>
T unwrap(Result<T>&& result) {
    return std::move(*result);
}
inline void unwrap(Result<void>&&) {}
template <class T>
T unwrap(Result<T>& result) {
    return std::move(*result);
}
inline void unwrap(Result<void>&) {}
}  // namespace detail

}  // namespace corvane

// Unwraps a Result or returns its error unchanged from the enclosing function.
#define TRY(expr) CORVANE_TRY_IMPL(expr, CORVANE_TRY_CONCAT(corvane_try_result_, __COUNTER__))
#define CORVANE_TRY_CONCAT_INNER(a, b) a##b
#define CORVANE_TRY_CONCAT(a, b) CORVANE_TRY_CONCAT_INNER(a, b)
#define CORVANE_TRY_IMPL(expr, name)                              \
    ({                                                            \
        auto&& name = (expr);                                     \
        if (!name) return ::corvane::Failure(std::move(name).error()); \
        ::corvane::detail::unwrap(name);                          \
    })
