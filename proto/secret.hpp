// Holders for secret bytes (keys, codes, decrypted plaintexts) that are overwritten with zeros
// before their memory is released.
//
// `Secret<N>` keeps its bytes inline in a fixed array, so no copy is ever left behind by a
// reallocation: every instance (copies included) wipes itself in its destructor, and a moved-from
// instance is wiped at once. `SecretBytes` is a byte vector whose allocator wipes every block it
// gives back over its whole capacity, which covers the blocks a growing vector abandons.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zorvane {

// Overwrites a buffer with zeros through writes the optimiser may not remove.
inline void wipe_bytes(void* p, std::size_t n) noexcept {
  if (n != 0) sodium_memzero(p, n);
}

template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t kSize = N;

  Secret() noexcept = default;
  explicit Secret(std::span<const std::uint8_t, N> src) noexcept {
    std::memcpy(bytes_.data(), src.data(), N);
  }
  Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(const Secret& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() noexcept { wipe_bytes(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(bytes_);
  }
  [[nodiscard]] std::span<std::uint8_t, N> mut() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  // The array itself, for a record's JSON form (a fixed-length byte string).
  [[nodiscard]] std::array<std::uint8_t, N>& array() noexcept { return bytes_; }
  [[nodiscard]] const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  // The bytes viewed as text, for secrets that are ASCII codes.
  [[nodiscard]] std::string_view as_text() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), N);
  }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Constant-time equality.
  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Key32 = Secret<32>;

// Allocator that wipes each block before handing it back, and leaves new elements uninitialised
// (a resize of a large plaintext buffer does not pay for a zero fill it overwrites at once).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// A plain byte vector inside a record whose JSON form needs std::vector (a media key in a
// manifest): wiped when dropped or overwritten.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;

  WipedBytes() = default;
  explicit WipedBytes(std::vector<std::uint8_t> b) noexcept : bytes(std::move(b)) {}
  WipedBytes(const WipedBytes&) = default;
  WipedBytes(WipedBytes&&) noexcept = default;
  WipedBytes& operator=(const WipedBytes& other) {
    if (this != &other) {
      wipe();
      bytes = other.bytes;
    }
    return *this;
  }
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes = std::move(other.bytes);
    }
    return *this;
  }
  ~WipedBytes() { wipe(); }
  void wipe() noexcept {
    bytes.resize(bytes.capacity());  // within capacity: never reallocates
    wipe_bytes(bytes.data(), bytes.size());
    bytes.clear();
  }
  friend bool operator==(const WipedBytes& a, const WipedBytes& b) { return a.bytes == b.bytes; }
};

// Secret text of varying length (a vector, so no short-string buffer escapes the wipe).
using SecretText = std::vector<char, WipingAllocator<char>>;

// Wipes a std::string's whole buffer (the in-object buffer of a short string included) before it
// is cleared. For plaintexts that had to pass through a string, such as serialised JSON.
template <class String>
void wipe_string(String& s) noexcept {
  s.resize(s.capacity());  // within capacity: never reallocates
  wipe_bytes(s.data(), s.size() * sizeof(*s.data()));
  s.clear();
}

// Clears a caller's buffer when the scope ends, on every path.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& b) noexcept : b_(b) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_string(b_); }

 private:
  Buffer& b_;
};

}  // namespace zorvane
