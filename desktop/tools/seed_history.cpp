// Fills a history with N distinct text items through the store's own capture path, for measuring
// start-up with a large history. Usage: zorvane_seed_history DATA_DIR COUNT
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/capture.hpp"
#include "base/ids.hpp"

// Exit status 2 means bad arguments, and 1 means a step failed, with its message on stderr. A
// failed item ends the run at once, so the items before it stay in the history. A COUNT of 0 opens
// the store, changes its settings and exits with 0.
int main(int argc, char** argv) {
  namespace store = zorvane::store;
  std::uint64_t count = 0;
  if (argc != 3 || std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), count).ec != std::errc()) {
    std::fprintf(stderr, "usage: %s DATA_DIR COUNT\n", argv[0]);
    return 2;
  }
  auto dir = store::create_dir_checked(argv[1]);
  if (!dir) {
    std::fprintf(stderr, "seed: %s\n", dir.error().message().c_str());
    return 1;
  }
  auto s = store::open_store(*dir, store::LocalDevice{zorvane::base::new_ulid(zorvane::base::now_ms()), "seed", "linux"},
                             [](const std::filesystem::path& p) { return store::dir_probe(p); });
  if (!s) {
    std::fprintf(stderr, "seed: %s\n", s.error().message().c_str());
    return 1;
  }
  // This has to come before the loop, so that no item limit is in force while the items go in.
  store::SettingsPatch unlimited;
  unlimited.max_items = 0;  // keep every item
  if (auto r = (*s)->update_settings(unlimited); !r) {
    std::fprintf(stderr, "seed: %s\n", r.error().message().c_str());
    return 1;
  }
  // Items are one millisecond apart and end just before now: with COUNT 1000, item 0 is stamped
  // now - 1000 and item 999 is stamped now - 1.
  const auto base = zorvane::base::now_ms() - static_cast<std::int64_t>(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    store::ClipCapture c;
    // The index makes each text different, which keeps the items distinct.
    const std::string text = "seeded item " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
    c.text.assign(text.begin(), text.end());
    c.captured_at = base + static_cast<std::int64_t>(i);
    c.source_app = i % 3 == 0 ? "firefox" : "xterm";
    if (auto r = (*s)->ingest_clip(c, 0, true); !r) {
      std::fprintf(stderr, "seed: item %llu: %s\n", static_cast<unsigned long long>(i), r.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
