// Reading a std::variant so that every alternative has a reader. An event or result variant is read
// with std::visit over an Overloaded set that names each alternative: an alternative added later
// does not compile until each reader handles it.
//   std::visit(base::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);
// A coroutine cannot co_await inside a visit's lambdas; where its branches rule alternatives out one
// by one and go on with the last, `remaining_alternative` takes that last one and names the others,
// with the same compile-time check.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace detail {
template <class T, class V>
struct IsAlternative;
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
}  // namespace detail

// The alternative `T` of `v`, the only one the lines above left possible once they ruled out each of
// `Ruled`. `T` and `Ruled` name every alternative of the variant, or this does not compile. Throws
// std::bad_variant_access, as std::get does, when the lines above did not rule them out.
template <class T, class... Ruled, class V>
decltype(auto) remaining_alternative(V&& v) {
  using Variant = std::remove_cvref_t<V>;
  static_assert(std::variant_size_v<Variant> == 1 + sizeof...(Ruled),
                "name every other alternative of the variant, or read it with std::visit");
  static_assert(detail::IsAlternative<T, Variant>::value && (detail::IsAlternative<Ruled, Variant>::value && ...),
                "not an alternative of the variant");
  return std::get<T>(std::forward<V>(v));
}

}  // namespace zorvane::base
