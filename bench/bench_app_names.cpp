// Application name lookup over 1,000 desktop entries: cold (a fresh catalogue, so the entries are
// read and the executable searched) and cached (the same name again). The executable's entry is
// the last one read, the worst case of the scan.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/apps.hpp"

namespace {

namespace fs = std::filesystem;
namespace zp = zorvane::platform;

struct Machine {
  fs::path dir;
  Machine() {
    dir = fs::temp_directory_path() / ("zorvane-bench-apps-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "applications");
    std::ofstream(dir / "bin" / "target-app") << "#!/bin/sh\n";
    for (int i = 0; i < 1'000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "app%04d.desktop", i);
      std::ofstream f(dir / "share" / "applications" / name);
      f << "[Desktop Entry]\nType=Application\nName=Application " << i << "\nName[de]=Anwendung " << i
        << "\nComment=An application among many\nExec=" << (i == 999 ? "target-app" : "other-" + std::to_string(i))
        << " %U\nIcon=app" << i << "\nCategories=Utility;\n";
    }
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  [[nodiscard]] zp::AppSources sources() const {
    zp::AppSources s;
    s.path = {(dir / "bin").string()};
    s.data_dirs = {(dir / "share").string()};
    return s;
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_AppNameCold(benchmark::State& state) {
  for (auto _ : state) {
    zp::AppCatalog catalog(machine().sources());
    benchmark::DoNotOptimize(catalog.app_display_name("target-app"));
  }
}
BENCHMARK(BM_AppNameCold)->Unit(benchmark::kMillisecond);

void BM_AppNameCached(benchmark::State& state) {
  zp::AppCatalog catalog(machine().sources());
  if (catalog.app_display_name("target-app") != "Application 999") state.SkipWithError("entry not found");
  for (auto _ : state) benchmark::DoNotOptimize(catalog.app_display_name("Target-App"));
}
BENCHMARK(BM_AppNameCached);

}  // namespace

BENCHMARK_MAIN();
