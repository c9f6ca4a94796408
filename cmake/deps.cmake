# Third-party libraries, all from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(tl-expected REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# The history export's ZIP writer (zlib's minizip).
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
# The update package reader (libarchive).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# Boost 1.81 lives beside the default 1.74 in Debian 12; ask for it by version.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)

if(ZORVANE_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xfixes xtst xrandr x11-xcb xcb)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
  pkg_check_modules(XRES REQUIRED IMPORTED_TARGET xres)
  pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
  pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
endif()

if(ZORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang 14's function check (part of "undefined") writes, before each function, its distance to
  # the type data; for the split parts of a coroutine the two lie in different sections, and the
  # assembler stops with "Cannot represent a difference across sections". Every coroutine file
  # failed so.
  # The check is clang's alone (GCC's sanitizer builds never had it).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# ThreadSanitizer: data races and lock-order inversions, in its own build (it cannot share a program
# with AddressSanitizer). Run by scripts/test-tsan.
if(ZORVANE_TSAN)
  if(ZORVANE_SANITIZE)
    message(FATAL_ERROR "ZORVANE_TSAN and ZORVANE_SANITIZE cannot be on in one build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio counts the holders of a type-erased executor (the strand of every coroutine) with a
  # release decrement and an acquire fence, which ThreadSanitizer does not follow: each executor
  # let go on another thread than the one that last copied it was reported as freed while read.
  # Without std::atomic Asio takes Boost's counter, whose acquire-release decrement it follows;
  # its fenced blocks (redundant with its own locks) become an x86 instruction it does not see.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  # GCC's flow analysis over the instrumented code reports what the other builds do not (a value
  # moved out of an optional taken for unset, a copy into a vector taken for an overflow): the
  # ASan build keeps those warnings as errors, this one leaves them out (the preset has no -Werror).
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow)
endif()

# The fuzzers steer by the coverage of the libraries they call, so those are instrumented too.
if(ZORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# International host names in server URLs (UTS #46).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
