// The one error type of the history database. Every operation of core/store returns
// `StoreResult<T>`; the display texts are fixed and reach the log and, wrapped by the layers above,
// the web UI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/expected_macros.hpp"

namespace zorvane::store {

enum class StoreErrorKind : std::uint8_t {
  Database,           // any SQLite failure, or a column of an unexpected type
  Io,                 // a file-system failure
  Serialization,      // a record that could not be written or read as JSON
  InvalidUtf8Text,    // a text payload that is not UTF-8
  NotFound,           // carries an item id
  UnsupportedSchema,  // carries the version found and the highest supported one
  InvalidArgument,    // carries a fixed text
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Database;
  // Database: SQLite's message; Io: the I/O error's text; Serialization: the JSON error's text;
  // NotFound: the item id; InvalidArgument: the carried text. Empty otherwise.
  std::string detail;
  // Database only: SQLite's extended result code (0 when the failure is not SQLite's own, for
  // example a column of the wrong storage class).
  int sqlite_code = 0;
  // UnsupportedSchema only.
  std::uint32_t found_version = 0;
  std::uint32_t max_version = 0;
  // Io only: the operating system's error number when the failure came with one (0 otherwise), so
  // that a caller can tell a full disk from other failures without reading the text.
  int os_error = 0;

  [[nodiscard]] static StoreError database(std::string message, int code = 0) {
    return StoreError{StoreErrorKind::Database, std::move(message), code, 0, 0};
  }
  [[nodiscard]] static StoreError io(std::string message, int os_error = 0) {
    return StoreError{StoreErrorKind::Io, std::move(message), 0, 0, 0, os_error};
  }
  [[nodiscard]] static StoreError serialization(std::string message) {
    return StoreError{StoreErrorKind::Serialization, std::move(message), 0, 0, 0};
  }
  [[nodiscard]] static StoreError invalid_utf8_text() {
    return StoreError{StoreErrorKind::InvalidUtf8Text, {}, 0, 0, 0};
  }
  [[nodiscard]] static StoreError not_found(std::string item_id) {
    return StoreError{StoreErrorKind::NotFound, std::move(item_id), 0, 0, 0};
  }
  [[nodiscard]] static StoreError unsupported_schema(std::uint32_t found, std::uint32_t max) {
    return StoreError{StoreErrorKind::UnsupportedSchema, {}, 0, found, max};
  }
  [[nodiscard]] static StoreError invalid_argument(std::string text) {
    return StoreError{StoreErrorKind::InvalidArgument, std::move(text), 0, 0, 0};
  }

  // The display text, e.g. "database error: disk I/O error" or
  // "unsupported database schema version 17 (max supported 16)".
  [[nodiscard]] std::string message() const {
    switch (kind) {
      case StoreErrorKind::Database: return "database error: " + detail;
      case StoreErrorKind::Io: return "io error: " + detail;
      case StoreErrorKind::Serialization: return "serialization error: " + detail;
      case StoreErrorKind::InvalidUtf8Text: return "invalid utf-8 text payload";
      case StoreErrorKind::NotFound: return "item not found: " + detail;
      case StoreErrorKind::UnsupportedSchema:
        return "unsupported database schema version " + std::to_string(found_version) +
               " (max supported " + std::to_string(max_version) + ")";
      case StoreErrorKind::InvalidArgument: return "invalid argument: " + detail;
    }
    return "database error: " + detail;
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = tl::expected<T, StoreError>;

// Shorthand for `return fail(StoreError::...)` in functions returning StoreResult<T>.
[[nodiscard]] inline tl::unexpected<StoreError> fail(StoreError e) { return tl::unexpected(std::move(e)); }

// Whether the error is SQLite's report of a damaged database file (SQLITE_CORRUPT, SQLITE_NOTADB).
[[nodiscard]] bool is_damage_error(const StoreError& e);

// Whether the error says the disk has no room left: SQLite's SQLITE_FULL for the database, or a
// media file's write that failed with ENOSPC or EDQUOT. The write failed, and the same write
// succeeds once space is freed.
[[nodiscard]] bool is_disk_full_error(const StoreError& e);

}  // namespace zorvane::store

