/*
 * Turns package bytes into an installed version folder, makes it the current one, and starts
 * programs detached from this process. unpack_release unpacks into a hidden stage folder beside
 * the versions and renames it into place once its contents are checked, so a half-unpacked version
 * never appears under its own name. swap_current then needs that folder to exist, as it only moves
 * the `current` link and clears older versions. Entry names and links from the archive are checked
 * both before they are created and, for symbolic links, again after the whole tree is there.
 */
#include "core/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "base/expected_macros.hpp"

extern char** environ;

namespace zorvane::update {
namespace fs = std::filesystem;
namespace {

// A program file each package must carry next to the main binary; unpack_release refuses one
// without it.
constexpr std::string_view kUninstall = "uninstall";
// The link in the prefix that names the active version folder.
constexpr std::string_view kCurrent = "current";

// Takes the number as an argument so that a caller can save errno before a cleanup call changes
// it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string invalid(std::string_view entry, std::string_view why) {
  return "the update package is not valid: \"" + std::string(entry) + "\": " + std::string(why);
}

// A name of our own beside the install's folders that no version folder can take.
std::string hidden_name(std::string_view stem) {
  std::random_device rd;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string name = "." + std::string(stem) + "-";
  // Twelve hex digits give 16^12 possible names. Should one be taken all the same, the mkdir or
  // symlink that uses it fails instead of reusing what is there.
  for (int i = 0; i < 12; ++i) name += kHex[rd() % 16];
  return name;
}

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// Closes its descriptor at the end of the scope; -1 or a failed open is left alone. Do not copy
// one, as both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Every folder between `root` and the entry must be a real folder of this unpack: created here,
// never reached through a link, so nothing is written outside `root`.
tl::expected<void, std::string> make_parents(const fs::path& root, const fs::path& rel, std::string_view entry) {
  fs::path at = root;
  // Stops before the last part, which is the entry itself: for "lib/x/a.so" it looks at "lib" and
  // "lib/x".
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    at /= *it;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is refused here even if it points inside
    // `root`.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return tl::unexpected(invalid(entry, "its folder is a link or a file"));
      continue;
    }
    // The first errno is lstat's: anything but a missing folder is an error in itself, and only
    // then is mkdir tried.
    if (errno != ENOENT || ::mkdir(at.c_str(), 0755) != 0) return tl::unexpected(invalid(entry, errno_text(errno)));
  }
  return {};
}

// Compares part by part and not as text, so "/opt/app2" is not inside "/opt/app". `root` itself
// counts as inside. Both paths should be in canonical form, since links and ".." are not resolved
// here.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// `declared`: the entry's size from its header, -1 when it has none.
tl::expected<void, std::string> write_file(archive* a, const fs::path& path, mode_t mode, la_int64_t declared,
                                           std::string_view entry, std::uint64_t& total, const UnpackLimits& limits) {
  // `total` never exceeds the limit, so the subtraction cannot wrap, whereas adding the two sizes
  // could. With a limit of 100 and 70 already written, a declared 40 is refused because only 30
  // remain, and no file is created.
  if (declared > 0 && static_cast<std::uint64_t>(declared) > limits.max_total_bytes - total) {
    return tl::unexpected(invalid(entry, "the package unpacks to more than the size allowed"));
  }
  // O_EXCL makes a second entry of the same name fail, and also refuses a link already standing at
  // the path, so an earlier entry can be neither overwritten nor written through.
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (out.fd < 0) {
    return tl::unexpected(invalid(entry, errno == EEXIST ? "it appears twice" : errno_text(errno)));
  }
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return tl::unexpected(invalid(entry, archive_error_string(a) ? archive_error_string(a) : "unreadable"));
    // Repeats the limit test on the data as it comes out, because the header may give no size at
    // all.
    if (offset < 0 || size > limits.max_total_bytes - total) {
      return tl::unexpected(invalid(entry, "the package unpacks to more than the size allowed"));
    }
    total += size;
    const auto* p = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < size) {
      // Writes at the block's own offset, which leaves the holes of a sparse entry unwritten.
      // pwrite may write less than asked: with 10 bytes and a first write of 6, the next pass
      // sends the other 4 at offset + 6.
      const ssize_t n = ::pwrite(out.fd, p + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(invalid(entry, errno_text(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // A sparse entry that ends in a hole still gets its full length.
  if (declared >= 0 && ::ftruncate(out.fd, static_cast<off_t>(declared)) != 0) {
    return tl::unexpected(invalid(entry, errno_text(errno)));
  }
  // Brings late write errors to light now, while the folder can still be dropped, and puts the
  // data on disk before the folder is renamed into place.
  if (::fsync(out.fd) != 0) return tl::unexpected(invalid(entry, errno_text(errno)));
  return {};
}

}  // namespace

// Reduces a name from the archive to a clean relative path: "./bin//app/" becomes "bin/app". The
// leading "./" goes first, so that ".//etc" is then seen as the absolute "/etc" and refused.
tl::expected<fs::path, std::string> checked_entry_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return tl::unexpected(std::string("an empty name"));
  if (name.starts_with('/')) return tl::unexpected(std::string("an absolute name"));
  if (name.find('\0') != std::string_view::npos) return tl::unexpected(std::string("a name with a NUL"));
  fs::path out;
  for (const auto& part : fs::path(std::string(name))) {
    // Refused anywhere in the name, even in "a/../b", which would stay inside the folder.
    if (part == "..") return tl::unexpected(std::string("a name with \"..\""));
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return tl::unexpected(std::string("an empty name"));
  return out;
}

// `dest` must not exist yet. From its creation on, each failure goes through `fail`, which deletes
// the folder with all it holds.
tl::expected<void, std::string> unpack_package(std::span<const std::uint8_t> bytes, const fs::path& dest,
                                               const UnpackLimits& limits) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return tl::unexpected(std::string("could not read the update package: out of memory"));
  // With just gzip and tar enabled, any other archive format fails when it is read.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The archive is read straight from `bytes`, which must stay valid until unpacking ends.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    return tl::unexpected("the update package is not a .tar.gz: " + std::string(e ? e : "unreadable"));
  }
  // mkdir fails on an existing folder, and this return comes before `fail` exists, so a folder
  // made by someone else is never removed.
  if (::mkdir(dest.c_str(), 0755) != 0) {
    return tl::unexpected("could not create " + dest.string() + ": " + errno_text(errno));
  }
  auto fail = [&](std::string text) -> tl::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(dest, ec);
    return tl::unexpected(std::move(text));
  };

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<fs::path> links;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* e = archive_error_string(a.get());
      return fail("the update package is not a .tar.gz: " + std::string(e ? e : "unreadable"));
    }
    // Counts each header, the skipped "." entry included; exactly max_entries are accepted.
    if (++entries > limits.max_entries) return fail("the update package has more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    if (!raw) return fail(invalid(shown, "a name that cannot be read"));
    if (std::string_view(raw) == "." || std::string_view(raw) == "./") continue;  // the folder itself
    auto rel = checked_entry_name(raw);
    if (!rel) return fail(invalid(shown, rel.error()));
    if (auto p = make_parents(dest, *rel, shown); !p) return fail(p.error());
    const fs::path path = dest / *rel;
    // Drops set-user-ID, set-group-ID and sticky bits and write access for group and others: 04777
    // becomes 0755, and 0664 becomes 0644.
    const mode_t perm = archive_entry_perm(entry) & 0755;

    // Looked at before the file type, since a hard link entry can otherwise pass for a regular
    // file. Its target is named from the top of the archive, not from the entry's folder.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = checked_entry_name(hard);
      if (!target) return fail(invalid(shown, "a link to " + target.error()));
      struct stat st {};
      const fs::path from = dest / *target;
      // Makes sure no folder on the way to the target is a link, which lstat and link below would
      // follow.
      if (auto p = make_parents(dest, *target, shown); !p) return fail(p.error());
      if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(invalid(shown, "a link to a file not unpacked before it"));
      }
      if (::link(from.c_str(), path.c_str()) != 0) return fail(invalid(shown, errno_text(errno)));
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        struct stat st {};
        // A folder may be present already, listed twice or made by make_parents for an earlier
        // entry; only something else at that path is an error.
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return fail(invalid(shown, "it appears twice"));
        } else if (::mkdir(path.c_str(), 0755) != 0) {
          return fail(invalid(shown, errno_text(errno)));
        }
        break;
      }
      case AE_IFREG: {
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        if (auto w = write_file(a.get(), path, perm, declared, shown, total, limits); !w) return fail(w.error());
        break;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (!to || *to == '\0') return fail(invalid(shown, "a link to nothing"));
        const fs::path target(to);
        if (target.is_absolute()) return fail(invalid(shown, "a link to an absolute name"));
        // A link is resolved from the folder it sits in. For "bin/app", "../lib/app" gives
        // "lib/app" and is accepted, while "../../x" gives "../x" and is refused.
        const fs::path resolved = (rel->parent_path() / target).lexically_normal();
        if (resolved.empty() || *resolved.begin() == "..") return fail(invalid(shown, "a link out of the folder"));
        if (::symlink(to, path.c_str()) != 0) {
          return fail(invalid(shown, errno == EEXIST ? "it appears twice" : errno_text(errno)));
        }
        // Kept for the check after the loop, when everything a link may pass through exists.
        links.push_back(path);
        break;
      }
      default:
        return fail(invalid(shown, "not a file, folder or link"));
    }
  }
  // Links through other links can still lead out; resolve each one as the system would.
  std::error_code ec;
  // `where` below is canonical, so the root has to be as well; a prefix reached through a link
  // would otherwise match nothing.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail("could not read " + dest.string() + ": " + ec.message());
  for (const auto& link : links) {
    // Through the link's own target: a dangling link would otherwise be left unresolved.
    const fs::path where = fs::weakly_canonical(link.parent_path() / fs::read_symlink(link, ec), ec);
    if (ec || !inside(root, where)) {
      return fail(invalid(fs::relative(link, dest, ec).string(), "a link out of the folder"));
    }
  }
  return {};
}

tl::expected<fs::path, std::string> unpack_release(const Release& release, std::span<const std::uint8_t> bytes,
                                                   const fs::path& prefix, std::string_view main_binary,
                                                   const UnpackLimits& limits) {
  auto name = checked_entry_name(release.version_text);
  // The version becomes a folder name under the prefix, so it must be a single path part as well
  // as a version.
  if (!name || name->has_parent_path() || !parse_version(release.version_text)) {
    return tl::unexpected("the update's version is not a version: " + release.version_text);
  }
  const fs::path target = prefix / *name;
  // Inside the prefix, because rename cannot move a folder across file systems.
  const fs::path stage = prefix / hidden_name("unpack-" + release.version_text);
  // On failure unpack_package has already removed the stage; from here on drop_stage must do it.
  ZV_TRY(unpack_package(bytes, stage, limits));
  std::error_code ec;
  auto drop_stage = [&](std::string text) -> tl::expected<fs::path, std::string> {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return tl::unexpected(std::move(text));
  };
  for (std::string_view needed : {main_binary, kUninstall}) {
    struct stat st {};
    const fs::path p = stage / std::string(needed);
    // lstat again, so a link does not count as the program even if its target would.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return drop_stage("the update package has no program file \"" + std::string(needed) + "\"");
    }
  }
  // A folder of this version left by an earlier attempt gives way, unless it is the one running.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    // If `current` does not exist, `running` is empty and equals no folder, so the leftover is
    // removed.
    const auto running = fs::canonical(prefix / kCurrent, ec);
    const auto existing = fs::canonical(target, ec);
    if (!ec && running == existing) return drop_stage("version " + release.version_text + " is the one installed");
    fs::remove_all(target, ec);
    if (ec) return drop_stage("could not replace " + target.string() + ": " + ec.message());
  }
  // One step: the version folder shows up complete or not at all.
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    return drop_stage("could not move the update into " + target.string() + ": " + errno_text(errno));
  }
  return target;
}

tl::expected<void, std::string> swap_current(const fs::path& prefix, std::string_view version) {
  const fs::path current = prefix / kCurrent;
  std::error_code ec;
  fs::path previous;
  const auto type = fs::symlink_status(current, ec).type();
  if (type == fs::file_type::symlink) {
    // Only the last part is kept, to compare with plain folder names below. Without a `current`
    // link it stays empty and protects nothing.
    previous = fs::read_symlink(current, ec).filename();
  } else if (type != fs::file_type::not_found) {
    return tl::unexpected(current.string() + " is not a link; not replacing it");
  }
  const fs::path link = prefix / hidden_name("current");
  // The link holds just the version name, relative to the prefix, so it still works if the whole
  // prefix is moved.
  if (::symlink(std::string(version).c_str(), link.c_str()) != 0) {
    return tl::unexpected("could not create " + link.string() + ": " + errno_text(errno));
  }
  // symlink cannot replace an existing name but rename can, in one step, so `current` points at
  // the old or the new version at any moment and is never absent during a swap.
  if (::rename(link.c_str(), current.c_str()) != 0) {
    const int e = errno;
    ::unlink(link.c_str());
    return tl::unexpected("could not point " + current.string() + " at " + std::string(version) + ": " + errno_text(e));
  }
  // Makes the rename itself last through a power loss. A failure is ignored, as the swap has
  // already happened.
  if (Fd dir{::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0) ::fsync(dir.fd);
  // Only folders named as versions are ours to remove; the previous one stays for a rollback.
  for (const auto& e : fs::directory_iterator(prefix, ec)) {
    const auto name = e.path().filename().string();
    // Going from 1.4.0 to 1.5.0 keeps both and removes 1.3.0.
    if (name == version || name == previous || !parse_version(name)) continue;
    if (e.symlink_status(ec).type() != fs::file_type::directory) continue;
    std::error_code ignored;
    // A folder that cannot be removed does not fail the swap; it is tried again at the next one.
    fs::remove_all(e.path(), ignored);
  }
  return {};
}

// Returns as soon as the program is started, without waiting for it or reporting its process id.
// `program` is used as a path and not searched for in PATH; a null `env` passes on this process's
// environment.
tl::expected<void, std::string> launch_detached(const fs::path& program, const std::vector<std::string>& args,
                                                char* const* env) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, because adding to it could move the
  // strings. The list must end with a null pointer.
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the program out of reach of signals sent to this one's terminal
  // group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), env != nullptr ? env : environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (r != 0) return tl::unexpected("could not start " + program.string() + ": " + errno_text(r));
  return {};
}

}  // namespace zorvane::update
