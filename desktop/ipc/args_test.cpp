#include "desktop/ipc/args.hpp"

#include <gtest/gtest.h>

#include "desktop/ipc/commands.hpp"

namespace zorvane::desktop::ipc {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// One argument read from `args`, as its JSON form (absent as "absent") or the refusal text.
std::string read(const ArgSpec& spec, std::string_view args) {
  auto v = read_arg("cmd_x", spec, Payload(parsed(args)));
  if (!v) return v.error();
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "absent";
        } else {
          return json::to_json(x).value();
        }
      },
      *v);
}

constexpr std::string_view kPrefix = "invalid args `a` for command `cmd_x`: ";

TEST(ReadArg, KindsAcceptRefuseAndMissing) {
  struct Case {
    const char* what;
    ArgSpec spec;
    const char* args;
    std::string expected;  // a value's JSON, "absent", or the detail after the prefix
    bool refused;
  };
  const ArgSpec str{"a", ArgKind::String};
  const ArgSpec u64{"a", ArgKind::U64};
  const ArgSpec u32{"a", ArgKind::U32};
  const ArgSpec opt_u64{"a", ArgKind::OptU64};
  const ArgSpec boolean{"a", ArgKind::Bool};
  const ArgSpec strings{"a", ArgKind::Strings};
  const ArgSpec category{"a", ArgKind::OptWord, kCategoryWords};
  const ArgSpec action{"a", ArgKind::Word, kExtraActionWords};
  const ArgSpec words{"a", ArgKind::Words, kPermissionIdWords};
  const ArgSpec record{"a", ArgKind::Record};
  const Case cases[] = {
      {"string", str, R"({"a":"hi","b":1})", R"("hi")", false},
      {"missing string", str, R"({"b":1})", "command cmd_x missing required key a", true},
      {"null string", str, R"({"a":null})", "invalid type: null, expected a string", true},
      {"string given a number", str, R"({"a":5})", "invalid type: integer `5`, expected a string", true},
      {"the key is exact", str, R"({"A":"x"})", "command cmd_x missing required key a", true},
      {"u64 max", u64, R"({"a":18446744073709551615})", "18446744073709551615", false},
      {"u64 negative", u64, R"({"a":-1})", "invalid value: integer `-1`, expected u64", true},
      {"u64 fraction", u64, R"({"a":1.5})", "invalid type: floating point `1.5`, expected u64", true},
      {"u64 exponent", u64, R"({"a":1e3})", "invalid type: floating point `1000.0`, expected u64", true},
      {"u64 text", u64, R"({"a":"5"})", "invalid type: string \"5\", expected u64", true},
      {"u32 max", u32, R"({"a":4294967295})", "4294967295", false},
      {"u32 over", u32, R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32", true},
      {"optional u64 missing", opt_u64, R"({})", "absent", false},
      {"optional u64 null", opt_u64, R"({"a":null})", "absent", false},
      {"optional u64 still checked", opt_u64, R"({"a":-2})", "invalid value: integer `-2`, expected u64", true},
      {"boolean", boolean, R"({"a":false})", "false", false},
      {"boolean given text", boolean, R"({"a":"true"})", "invalid type: string \"true\", expected a boolean", true},
      {"strings", strings, R"({"a":["x","y"]})", R"(["x","y"])", false},
      {"strings with a number", strings, R"({"a":["x",2]})", "invalid type: integer `2`, expected a string", true},
      {"strings given a string", strings, R"({"a":"x"})", "invalid type: string \"x\", expected a sequence", true},
      {"word", category, R"({"a":"image"})", R"("image")", false},
      {"word as unit object", category, R"({"a":{"link":null}})", R"("link")", false},
      {"word null when optional", category, R"({"a":null})", "absent", false},
      {"word not in the list", category, R"({"a":"all"})",
       "unknown variant `all`, expected one of `text`, `link`, `code`, `image`, `file`", true},
      {"word case matters", action, R"({"a":"OpenFavorites"})",
       "unknown variant `OpenFavorites`, expected `openFavorites` or `togglePause`", true},
      {"word null when required", action, R"({"a":null})", "invalid type: null, expected string or map", true},
      {"word object with a value", action, R"({"a":{"togglePause":1}})", "invalid type: map, expected string or map",
       true},
      {"words", words, R"({"a":["pasteboard","notifications"]})", R"(["pasteboard","notifications"])", false},
      {"words with an unknown", words, R"({"a":["pasteboard","camera"]})",
       "unknown variant `camera`, expected one of `accessibility`, `pasteboard`, `backgroundLogin`, "
       "`notifications`, `localNetwork`, `filesAndFolders`",
       true},
      {"record", record, R"({"a":{"x":1}})", R"({"x":1})", false},
      {"record given a list", record, R"({"a":[1]})", "invalid type: sequence, expected a map", true},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.spec, c.args);
    EXPECT_EQ(got, c.refused ? std::string(kPrefix) + c.expected : c.expected) << c.what;
  }
}

TEST(ReadArg, BytesPayloadRefusedForANamedArgument) {
  auto v = read_arg("query", ArgSpec{"text", ArgKind::OptString}, Payload(std::vector<std::uint8_t>{1, 2}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(),
            "invalid args `text` for command `query`: command query expected a value for key text but the IPC call "
            "used a bytes payload");
}

TEST(ReadArg, ANonObjectPayloadHasNoKeys) {
  EXPECT_EQ(read_arg("cmd_x", ArgSpec{"a", ArgKind::String}, Payload(parsed("[1]"))).error(),
            "invalid args `a` for command `cmd_x`: command cmd_x missing required key a");
  EXPECT_TRUE(read_arg("cmd_x", ArgSpec{"a", ArgKind::OptBool}, Payload(parsed("null"))));
}

}  // namespace
}  // namespace zorvane::desktop::ipc
