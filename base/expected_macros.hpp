// Handing an error on in one line, in the manner of Chromium's ASSIGN_OR_RETURN. Each macro evaluates
// a tl::expected expression once; on an error it returns that error from the enclosing function,
// otherwise it goes on. The ZV_CO_ forms are the same with co_return, for coroutines.
//   ZV_TRY(write_header(out));                      // a value, if any, is dropped
//   ZV_ASSIGN_OR_RETURN(auto row, read_row(stmt));  // moves the value into `row`, which it may declare
//   ZV_ASSIGN_OR_RETURN(out.latest_id, latest_item_id(conn));
// A last argument wraps the error with the caller's own: it is an expression over `error`, the failed
// result's error (an lvalue), and its value is what goes back, in tl::unexpected:
//   ZV_TRY(store.write(tx), AccountError::store(error));
//   ZV_ASSIGN_OR_RETURN(auto id, parse_id(text), ProtoError::invalid(error.message()));
// Each is a statement, not an expression. ZV_ASSIGN_OR_RETURN declares a hidden temporary beside `lhs`
// in the enclosing scope (a unique name, so several uses in one scope do not collide); the value
// lives in `lhs` from then on. An argument with a comma outside parentheses (`std::pair<A, B> p`,
// `T{a, b}`) must be put in parentheses or named first.
#pragma once

#include <utility>

#include <tl/expected.hpp>

#define ZV_TRY(...) ZV_EXPECTED_PICK2_(__VA_ARGS__, ZV_TRY_MAP_, ZV_TRY_PLAIN_, unused)(return, __VA_ARGS__)
#define ZV_CO_TRY(...) ZV_EXPECTED_PICK2_(__VA_ARGS__, ZV_TRY_MAP_, ZV_TRY_PLAIN_, unused)(co_return, __VA_ARGS__)
#define ZV_ASSIGN_OR_RETURN(...) \
  ZV_EXPECTED_PICK3_(__VA_ARGS__, ZV_ASSIGN_MAP_, ZV_ASSIGN_PLAIN_, unused)(return, ZV_EXPECTED_TMP_, __VA_ARGS__)
#define ZV_CO_ASSIGN_OR_RETURN(...) \
  ZV_EXPECTED_PICK3_(__VA_ARGS__, ZV_ASSIGN_MAP_, ZV_ASSIGN_PLAIN_, unused)(co_return, ZV_EXPECTED_TMP_, __VA_ARGS__)

// The machinery: a form is chosen by its number of arguments, and `ret` is return or co_return.
#define ZV_EXPECTED_PICK2_(a, b, form, ...) form
#define ZV_EXPECTED_PICK3_(a, b, c, form, ...) form
#define ZV_EXPECTED_CONCAT_INNER_(a, b) a##b
#define ZV_EXPECTED_CONCAT_(a, b) ZV_EXPECTED_CONCAT_INNER_(a, b)
#define ZV_EXPECTED_TMP_ ZV_EXPECTED_CONCAT_(zv_expected_r_, __COUNTER__)

#define ZV_TRY_PLAIN_(ret, expr)                                                                 \
  do {                                                                                           \
    if (auto zv_try_r_ = (expr); !zv_try_r_) ret ::tl::unexpected(std::move(zv_try_r_).error()); \
  } while (0)
#define ZV_TRY_MAP_(ret, expr, map)                     \
  do {                                                  \
    if (auto zv_try_r_ = (expr); !zv_try_r_) {          \
      [[maybe_unused]] auto& error = zv_try_r_.error(); \
      ret ::tl::unexpected(map);                        \
    }                                                   \
  } while (0)
#define ZV_ASSIGN_PLAIN_(ret, tmp, lhs, expr)             \
  auto tmp = (expr);                                      \
  if (!tmp) ret ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define ZV_ASSIGN_MAP_(ret, tmp, lhs, expr, map) \
  auto tmp = (expr);                             \
  if (!tmp) {                                    \
    [[maybe_unused]] auto& error = tmp.error();  \
    ret ::tl::unexpected(map);                   \
  }                                              \
  lhs = std::move(*tmp)
