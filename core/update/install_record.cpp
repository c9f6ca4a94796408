/*
 * Decides what kind of copy is running by comparing the executable's path with a small JSON record
 * kept in the user's config folder. The path of that record comes from two environment texts, the
 * reader bounds the file before handing its text to the parser, and the kind check takes the
 * parsed result. A missing file is an empty optional and a bad one is an error text, so callers
 * can tell the two apart. Nothing is kept between calls.
 */
#include "core/update/install_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace zorvane::update {
namespace {

namespace fs = std::filesystem;

// The JSON side holds plain strings; they become an InstallRecord only after the checks in
// parse_install_record.
struct RecordJson {
  std::string install_location;
  std::string main_binary_name;
};
template <json::SelfOf<RecordJson> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("InstallLocation", v.install_location),
                      json::field("MainBinaryName", v.main_binary_name));
}

// Compares whole components: "/src/Build/zorvane" counts, "/src/builder/zorvane" does not.
bool has_build_component(const fs::path& p) {
  for (const auto& part : p) {
    if (base::iequals_ascii(part.native(), "build")) return true;
  }
  return false;
}

std::optional<fs::path> absolute_folder(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  fs::path p(*text);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

bool record_matches(const fs::path& exe, const fs::path& canonical_exe, const InstallRecord& record) {
  if (!base::iequals_ascii(exe.filename().native(), record.main_binary_name)) return false;
  std::error_code ec;
  // Resolves the "current" link at this moment, so a copy left running in the previous version
  // folder stops matching after a swap.
  const fs::path installed = fs::canonical(record.install_location / record.main_binary_name, ec);
  if (ec || installed != canonical_exe) return false;
  return fs::is_regular_file(record.install_location / "uninstall", ec) && !ec;
}

}  // namespace

std::optional<fs::path> install_record_path(std::optional<std::string> xdg_config_home, std::optional<std::string> home) {
  if (auto config = absolute_folder(xdg_config_home)) return *config / "zorvane" / "install.json";
  if (auto h = absolute_folder(home)) return *h / ".config" / "zorvane" / "install.json";
  return std::nullopt;
}

tl::expected<InstallRecord, std::string> parse_install_record(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(auto r, json::from_json<RecordJson>(text), "the install record is not valid: " + error.message);
  if (r.install_location.empty() || !fs::path(r.install_location).is_absolute()) {
    return tl::unexpected(std::string("the install record's InstallLocation is not an absolute path"));
  }
  const fs::path name(r.main_binary_name);
  // fs::path gives "." and ".." no parent path, so they need their own tests; "../zorvane" is
  // caught by has_parent_path.
  if (r.main_binary_name.empty() || name.has_parent_path() || name == "." || name == "..") {
    return tl::unexpected(std::string("the install record's MainBinaryName is not a file name"));
  }
  return InstallRecord{fs::path(r.install_location), r.main_binary_name};
}

std::string install_record_json(const InstallRecord& record) {
  RecordJson j{record.install_location.string(), record.main_binary_name};
  auto out = json::to_json(j);
  return out ? *out : std::string();
}

tl::expected<std::optional<InstallRecord>, std::string> read_install_record(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a fifo, which the S_ISREG test below then refuses.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // ENOTDIR means a parent in the path is a file, so no record can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<InstallRecord>();
    return tl::unexpected("could not open " + file.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected("could not read " + file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(file.string() + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInstallRecordBytes) {
    return tl::unexpected(file.string() + " is larger than 64 KiB");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected("could not read " + file.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat.
    if (text.size() > kMaxInstallRecordBytes) return tl::unexpected(file.string() + " is larger than 64 KiB");
  }
  ZV_ASSIGN_OR_RETURN(auto record, parse_install_record(text));
  return std::optional<InstallRecord>(std::move(record));
}

InstallKind detect_install_kind(const fs::path& exe, const std::optional<InstallRecord>& record) {
  std::error_code ec;
  const fs::path canonical_exe = fs::canonical(exe, ec);
  if (ec) return InstallKind::UnsupportedPlatform;
  const bool matched = record && record_matches(exe, canonical_exe, *record);
  // The path as started is tested before the match, so a build folder wins even without a record.
  if (has_build_component(exe)) return InstallKind::DevelopmentBuild;
  if (!matched) return InstallKind::PortableCopy;
  // Reached only with a matching record: an unmatched copy run through a link into a build folder
  // stays a portable copy.
  if (has_build_component(canonical_exe)) return InstallKind::DevelopmentBuild;
  return InstallKind::Installed;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Linux adds " (deleted)" to this text once the file is unlinked; canonicalising it then
  // normally fails, which gives UnsupportedPlatform.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace zorvane::update
