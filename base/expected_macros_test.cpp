/*
 * Runs the error-returning macros through small functions, one per form, and checks both what
 * comes back and how often the expression was evaluated. The functions take a ready-made result,
 * so a table can feed each of them a value or an error. Further cases use move-only types, which
 * compile only if the macros move, and several macros in one scope, where an error must stop the
 * later ones.
 */
#include "base/expected_macros.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/run_task_test_support.hpp"

namespace {

using Result = tl::expected<int, std::string>;

// The caller's own error. It takes the lower one's text as it is, so that a plain form can hand
// that on, or a mapped form can wrap it with a prefix.
struct Outer {
  // Must stay implicit: the plain forms return a tl::unexpected holding a std::string from
  // functions whose error type is Outer, and that return needs the conversion.
  Outer(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  std::string text;
  friend bool operator==(const Outer&, const Outer&) = default;
};
using OuterResult = tl::expected<int, Outer>;

// Counts its calls, so that each form shows it evaluates its expression once.
Result counted(const Result& r, int& calls) {
  ++calls;
  return r;
}

OuterResult try_plain(const Result& in, int& calls) {
  ZV_TRY(counted(in, calls));
  return 100;
}
OuterResult try_mapped(const Result& in, int& calls) {
  // The name error is declared inside the macro's expansion and is visible only to this last
  // argument.
  ZV_TRY(counted(in, calls), Outer{"outer: " + error});
  return 100;
}
OuterResult assign_plain(const Result& in, int& calls) {
  ZV_ASSIGN_OR_RETURN(const int v, counted(in, calls));
  return v + 1;
}
OuterResult assign_mapped(const Result& in, int& calls) {
  ZV_ASSIGN_OR_RETURN(const int v, counted(in, calls), Outer{"outer: " + error});
  return v + 1;
}
// The result is taken by value so that the coroutine keeps its own copy; calls is a reference, so
// the counter must outlive the task.
zorvane::base::Task<OuterResult> co_try_plain(Result in, int& calls) {
  ZV_CO_TRY(counted(in, calls));
  co_return 100;
}
zorvane::base::Task<OuterResult> co_assign_mapped(Result in, int& calls) {
  ZV_CO_ASSIGN_OR_RETURN(const int v, counted(in, calls), Outer{"outer: " + error});
  co_return v + 1;
}

TEST(ExpectedMacros, EachFormGoesOnWithTheValueOrHandsTheErrorBackOnce) {
  using Fn = OuterResult (*)(const Result&, int&);
  // Without captures the lambda converts to a plain function pointer, which lets the coroutine
  // forms share the table with the ordinary functions.
  const Fn co_try = [](const Result& in, int& calls) {
    return zorvane::base::testing::run_task(co_try_plain(in, calls));
  };
  const Fn co_assign = [](const Result& in, int& calls) {
    return zorvane::base::testing::run_task(co_assign_mapped(in, calls));
  };
  struct Case {
    const char* name;
    Fn run;
    Result in;
    OuterResult want;
  };
  const Result failed = tl::unexpected(std::string("disk full"));
  const OuterResult as_is = tl::unexpected(Outer{"disk full"});
  const OuterResult wrapped = tl::unexpected(Outer{"outer: disk full"});
  const Case cases[] = {
      {"try drops the value and goes on", try_plain, 5, 100},
      {"try hands the error back as it is", try_plain, failed, as_is},
      {"mapped try goes on", try_mapped, 5, 100},
      {"mapped try wraps the error", try_mapped, failed, wrapped},
      {"assign moves the value in", assign_plain, 5, 6},
      {"assign hands the error back as it is", assign_plain, failed, as_is},
      {"mapped assign moves the value in", assign_mapped, 5, 6},
      {"mapped assign wraps the error", assign_mapped, failed, wrapped},
      {"coroutine try goes on", co_try, 5, 100},
      {"coroutine try hands the error back as it is", co_try, failed, as_is},
      {"mapped coroutine assign moves the value in", co_assign, 5, 6},
      {"mapped coroutine assign wraps the error", co_assign, failed, wrapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    EXPECT_EQ(c.run(c.in, calls), c.want);
    // Holds for values and errors alike; a macro that repeated its argument in the expansion would
    // count 2 here.
    EXPECT_EQ(calls, 1);
  }
}

using Owned = tl::expected<std::unique_ptr<int>, std::unique_ptr<std::string>>;

Owned owned(bool ok) {
  if (ok) return std::make_unique<int>(7);
  return tl::unexpected(std::make_unique<std::string>("gone"));
}
Owned pass_owned(bool ok) {
  // With ok false the function ends here, and the unique_ptr error has to be moved out, since it
  // cannot be copied.
  ZV_ASSIGN_OR_RETURN(auto p, owned(ok));
  // Reached only with ok true, so this covers dropping a move-only value.
  ZV_TRY(owned(ok));
  return p;
}
OuterResult wrap_owned(bool ok) {
  // The mapping reads the string through the pointer while the failed result still owns it.
  ZV_ASSIGN_OR_RETURN(auto p, owned(ok), Outer{"outer: " + *error});
  return *p;
}

TEST(ExpectedMacros, MoveOnlyValuesAndErrorsAreMovedThrough) {
  const Owned good = pass_owned(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
  const Owned bad = pass_owned(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error(), "gone");
  EXPECT_EQ(wrap_owned(true), 7);
  EXPECT_EQ(wrap_owned(false), tl::unexpected(Outer{"outer: gone"}));
}

using Void = tl::expected<void, std::string>;

struct Totals {
  int sum = 0;
};

// Several uses in one scope, two of them on one line, one into an existing object, and a void
// result: the first error stops the rest, which are not evaluated.
tl::expected<Totals, std::string> several(const Result& a, const Result& b, const Result& c, int& calls) {
  Totals out;
  // Both uses share a line number, so their hidden temporaries stay distinct only because the
  // names come from a counter.
  ZV_ASSIGN_OR_RETURN(const int x, counted(a, calls)); ZV_ASSIGN_OR_RETURN(const int y, counted(b, calls));
  // The target may be any assignable expression, here a member of an existing object.
  ZV_ASSIGN_OR_RETURN(out.sum, counted(c, calls));
  // A void result has no value to read, so this compiles only while the macro leaves the value
  // untouched.
  ZV_TRY(Void{});
  // For inputs 1, 2 and 3 the sum is already 3 from the last one, and adding 1 + 2 gives 6.
  out.sum += x + y;
  return out;
}

TEST(ExpectedMacros, SeveralUsesInOneScopeStopAtTheFirstError) {
  const Result failed = tl::unexpected(std::string("no"));
  struct Case {
    const char* name;
    Result a, b, c;
    tl::expected<int, std::string> want;
    // How many inputs get evaluated, the failing one included: an error in the second gives 2, as
    // the third is never reached.
    int calls;
  };
  const Case cases[] = {
      {"all values", 1, 2, 3, 6, 3},
      {"the first fails", failed, 2, 3, tl::unexpected(std::string("no")), 1},
      {"the second fails", 1, failed, 3, tl::unexpected(std::string("no")), 2},
      {"the last fails", 1, 2, failed, tl::unexpected(std::string("no")), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto got = several(c.a, c.b, c.c, calls);
    // Totals has no equality operator, so the value is reduced to its sum; map passes an error
    // through unchanged.
    EXPECT_EQ(got.map([](const Totals& t) { return t.sum; }), c.want);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
