// Result<T>: a value or an Error. Every fallible operation returns one.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "domain/error.hpp"

namespace quorvel {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unit) {}
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error& error() & { return error_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{ErrorKind::Unexpected, {}};
  bool failed_ = false;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

}  // namespace quorvel

// Propagating a failure in one line. Each form evaluates `expr` once; when
// it holds an error the enclosing function returns that error, otherwise the
// value is moved into `var`. In a coroutine the same forms end in co_return,
// and `expr` may await:
//
//   QV_TRY(config, load_config());               // a function
//   QV_CHECK(check_rows(list));                   // a Result<void>, or a value not needed
//   QV_CO_TRY(client, co_await building);         // a coroutine
//   QV_CO_CHECK(co_await installing);
//
// `var` is the value itself (not the Result): `*var` and `var->` become
// `var` and `var.`.
#define QV_TRY(var, expr)                                           \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_.ok()) return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()

#define QV_CHECK(expr) \
  if (auto qv_checked_ = (expr); !qv_checked_.ok()) return std::move(qv_checked_).error()

#define QV_CO_TRY(var, expr)                                           \
  auto var##_result_ = (expr);                                         \
  if (!var##_result_.ok()) co_return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()

#define QV_CO_CHECK(expr) \
  if (auto qv_checked_ = (expr); !qv_checked_.ok()) co_return std::move(qv_checked_).error()
