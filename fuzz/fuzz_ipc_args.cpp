// Feeds a command name (the first line) and a JSON argument text (the rest) to the commands'
// argument reader. Every parameter of a known command is either read to a value of its kind or
// refused with the refusal text that names its key and the command; optional kinds are absent
// exactly when the key is missing or null; words are the enumeration's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/ipc/args.hpp"
#include "desktop/ipc/commands.hpp"
#include "fuzz/fuzz_support.hpp"

namespace ipc = zorvane::desktop::ipc;
namespace zj = zorvane::json;

namespace {

bool is_word(const ipc::ArgSpec& spec, const std::string& w) {
  return std::find(spec.words.begin(), spec.words.end(), w) != spec.words.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto nl = bytes.find('\n');
  const std::string_view name = bytes.substr(0, nl);
  const auto* decl = ipc::find_command(name);
  if (decl && decl->name != name) zorvane::fuzzing::die("fuzz_ipc_args", "inexact name match", name);
  if (!decl || nl == std::string_view::npos) return 0;
  auto args = zj::parse(bytes.substr(nl + 1));
  if (!args) return 0;
  const ipc::Payload payload(*args);
  for (const auto& p : decl->params()) {
    if (p.injected) continue;
    auto v = ipc::read_arg(decl->name, p.arg, payload);
    if (!v) {
      const std::string prefix = ipc::invalid_args(p.arg.key, decl->name, "");
      if (!v.error().starts_with(prefix)) zorvane::fuzzing::die("fuzz_ipc_args", "refusal without its prefix", v.error());
      continue;
    }
    const zj::Value* raw = args->find(p.arg.key);
    const bool absent = std::holds_alternative<std::monostate>(*v);
    if (absent != (raw == nullptr || raw->is_null())) zorvane::fuzzing::die("fuzz_ipc_args", "absent mismatch", p.arg.key);
    if (absent && !ipc::is_optional(p.arg.kind)) zorvane::fuzzing::die("fuzz_ipc_args", "required read as absent", p.arg.key);
    if (p.arg.kind == ipc::ArgKind::U32 && std::get<std::uint64_t>(*v) > 0xFFFFFFFFu)
      zorvane::fuzzing::die("fuzz_ipc_args", "u32 out of range", p.arg.key);
    if ((p.arg.kind == ipc::ArgKind::Word || p.arg.kind == ipc::ArgKind::OptWord) && !absent &&
        !is_word(p.arg, std::get<std::string>(*v)))
      zorvane::fuzzing::die("fuzz_ipc_args", "not a word", std::get<std::string>(*v));
    if (p.arg.kind == ipc::ArgKind::Words)
      for (const auto& w : std::get<std::vector<std::string>>(*v))
        if (!is_word(p.arg, w)) zorvane::fuzzing::die("fuzz_ipc_args", "not a word", w);
  }
  return 0;
}
