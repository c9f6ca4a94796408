// The fetch against a loopback HTTPS server of the test's own, with its own certificate authority.
#include "core/update/fetch.hpp"

#include "base/async.hpp"
#include "core/update/check.hpp"
#include "core/update/loopback_https_test_support.hpp"
#include "core/update/test_signer.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "base/temp_dir_test_support.hpp"
#include "testing/sync_server/pki.hpp"

namespace zorvane::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using testing::Answer;
using testing::LoopbackHttps;

// Lets a plain test call the fetch: it starts the coroutine on an io_context of its own, runs that
// until no work is left, and hands back the result. A thrown exception is reported as a Network
// failure with the message "exception", so it reaches the caller as an ordinary failure.
tl::expected<std::vector<std::uint8_t>, FetchFailure> get(const base::TlsClientConfig& tls, const std::string& url,
                                                           std::uint64_t max, std::chrono::seconds timeout) {
  asio::io_context io;
  std::promise<tl::expected<std::vector<std::uint8_t>, FetchFailure>> p;
  auto f = p.get_future();
  base::spawn(io, https_get(tls, url, max, timeout, "too large"), [&](std::exception_ptr e, auto r) {
    if (e) {
      p.set_value(tl::unexpected(FetchFailure{FetchFailure::Kind::Network, "exception"}));
    } else {
      p.set_value(std::move(r));
    }
  });
  // Runs on this thread, so the callback has filled the promise before f.get() asks for it;
  // otherwise get() would block.
  io.run();
  return f.get();
}

TEST(HttpsGet, LoopbackServerCases) {
  base::testing::TempDir dir("update-fetch");
  // The keys and certificates are put in this folder; ca.pem is read back from it below, so it
  // must be created first.
  auto pki = zorvane::testing::load_or_create_pki(dir.path());
  ASSERT_TRUE(pki.has_value()) << pki.error();
  // Larger than the 4096 bytes every fetch below allows. Sent chunked, it has no declared length,
  // so the bound has to be applied while the body arrives.
  std::string big(5000, 'x');
  // An answer is a status and a body, then switches in the order chunked, declared length too
  // large, and stall. "/missing" is deliberately not listed, so that its case gets an error
  // status.
  LoopbackHttps server(*pki, {
                                 {"/ok", {200, "manifest"}},
                                 {"/chunked", {200, "chunked body", true}},
                                 {"/moved", {302, ""}},
                                 {"/huge", {200, "", false, true}},
                                 {"/big-chunked", {200, big, true}},
                                 {"/stall", {200, "", false, false, true}},
                             });
  auto ca = [&] {
    std::ifstream in(dir.path() / "ca.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto tls = build_update_tls_config(ca);
  ASSERT_TRUE(tls.has_value()) << tls.error();
  // This configuration is not given the test's authority, so the same address that succeeds with
  // `tls` must fail with it.
  auto untrusting = build_update_tls_config("");
  ASSERT_TRUE(untrusting.has_value());
  const std::string base = "https://localhost:" + std::to_string(server.port());

  using K = FetchFailure::Kind;
  struct Case {
    std::string name;
    const base::TlsClientConfig* tls;
    std::string url;
    std::optional<K> want;  // nullopt: succeeds
    std::string body;
  };
  // The kinds matter to the test more than the messages: a refused redirect, another status, an
  // oversized body and a time-out must each stay distinguishable.
  const Case cases[] = {
      {"plain answer", &*tls, base + "/ok", std::nullopt, "manifest"},
      {"chunked answer", &*tls, base + "/chunked", std::nullopt, "chunked body"},
      {"redirect not followed", &*tls, base + "/moved", K::Redirect, ""},
      {"other status", &*tls, base + "/missing", K::Status, ""},
      {"declared length over the bound", &*tls, base + "/huge", K::TooLarge, ""},
      {"chunked body over the bound", &*tls, base + "/big-chunked", K::TooLarge, ""},
      {"http refused", &*tls, "http://localhost:" + std::to_string(server.port()) + "/ok", K::Url, ""},
      {"certificate of another host", &*tls, "https://127.0.0.2:" + std::to_string(server.port()) + "/ok", K::Network, ""},
      {"authority not trusted", &*untrusting, base + "/ok", K::Network, ""},
      {"stalled server", &*tls, base + "/stall", K::TimedOut, ""},
  };
  for (const auto& c : cases) {
    // One bound and one time-out serve all cases, so the stalled one takes about a second.
    auto r = get(*c.tls, c.url, 4096, std::chrono::seconds(1));
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.body) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name << ": " << r.error().message;
    }
  }
}

// Drives a coroutine to its end on this thread and returns what it produced. The io_context lives
// only for this call, so whatever the task left pending on it is destroyed on return.
template <class T>
T run(boost::asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  base::spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    // An exception leaves `out` empty, and the expectation after the run reports it.
    if (!e) out = std::move(r);
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// Runs the whole check against signed packages: fetch the manifest, compare versions, ask whether
// the release is already held, download, verify. The running version is 1.2.0 in all cases, so the
// announced version alone decides whether a release counts as newer.
TEST(DownloadUpdate, ChecksDownloadsAndVerifies) {
  base::testing::TempDir dir("update-check");
  auto pki = zorvane::testing::load_or_create_pki(dir.path());
  ASSERT_TRUE(pki.has_value()) << pki.error();
  testing::Signer signer;
  const std::string package = "package bytes of 1.3.0";
  // Made for the package as version 1.3.0. A manifest that announces 1.3.1 with this signature
  // must be refused, although key and bytes are right.
  const std::string good = signer.sign(package, {});
  // A genuine signature by the same key over different bytes, so only the comparison with the
  // downloaded package can expose it.
  const std::string other = signer.sign("other bytes", {});
  struct Case {
    std::string name, version, file, signature;
    // What the callback passed to download_update answers when it is asked about the release.
    bool held;
    std::string want;  // "new", "held", "none" or a failure text
    // The expected `signature` flag of the failure; looked at only when a failure is expected.
    bool signature_failure;
    // What follows the version in the manifest; by default notes and this platform's package.
    std::string rest = {};
  };
  // Builds the manifest text around the version. A case that sets `rest` replaces everything after
  // it, and then `url` and the case's signature are not used.
  auto manifest = [](const Case& c, std::string_view url) {
    std::string rest = c.rest;
    if (rest.empty()) {
      rest = R"("notes":"n","platforms":{"linux-x86_64-tar":{"url":")" + std::string(url) + R"(","signature":")" +
             c.signature + R"("}})";
    }
    return R"({"version":")" + c.version + R"(",)" + rest + "}";
  };
  const std::string windows_only = R"("notes":"n","platforms":{"windows-x86_64-nsis":{"url":"u","signature":"s"}})";
  // 1.3.0-beta.1 sorts above 1.2.0, but the check reads the stable manifest here, so a pre-release
  // counts as nothing new. For the last cases the order of the checks is what matters: a missing
  // package is an error only once the version is known to be newer.
  const Case cases[] = {
      {"new release", "1.3.0", "pkg.tar.gz", good, false, "new", false},
      {"already held", "1.3.0", "pkg.tar.gz", good, true, "held", false},
      {"same version", "1.2.0", "pkg.tar.gz", good, false, "none", false},
      {"pre-release on stable", "1.3.0-beta.1", "pkg.tar.gz", good, false, "none", false},
      {"signature of other bytes", "1.3.0", "pkg.tar.gz", other, false, "the update signature does not verify", true},
      {"signed version differs", "1.3.1", "pkg.tar.gz", good, false,
       "the signed version differs from the announced version", true},
      // A release the version rule refuses is no newer release, whatever else the manifest holds.
      {"older release without a package for this platform", "1.1.0", "", "", false, "none", false, windows_only},
      {"older release with unreadable notes and no platforms", "1.1.0", "", "", false, "none", false, R"("notes":1)"},
      {"pre-release on stable without a package for this platform", "1.3.0-beta.1", "", "", false, "none", false,
       windows_only},
      {"newer release without a package for this platform", "1.3.0", "", "", false,
       "the release manifest has no package for this platform: linux-x86_64-tar", false, windows_only},
  };
  // Started without answers because the manifests contain the server's port, which is known only
  // once it listens. The answers must be in place before the first check runs.
  LoopbackHttps served(*pki, {});
  std::map<std::string, Answer> answers;
  // Each case gets its own path, /c0, /c1 and so on, so one server can hold a different manifest
  // for each.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string base = "https://localhost:" + std::to_string(served.port()) + "/c" + std::to_string(i);
    // The package is served in every case, so a case that expects "none" or "held" does not pass
    // merely because a download was impossible.
    answers["/c" + std::to_string(i) + "/pkg.tar.gz"] = Answer{200, package};
    answers["/c" + std::to_string(i) + "/stable/latest.json"] =
        Answer{200, manifest(cases[i], base + "/" + cases[i].file)};
  }
  served.set_answers(std::move(answers));

  std::ifstream in(dir.path() / "ca.pem");
  const std::string ca((std::istreambuf_iterator<char>(in)), {});
  auto tls = build_update_tls_config(ca);
  ASSERT_TRUE(tls.has_value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    CheckConfig config;
    // The check adds "/stable/latest.json" to this base, which leads it to this case's manifest.
    config.base = "https://localhost:" + std::to_string(served.port()) + "/c" + std::to_string(i);
    // Becomes the last part of the platform key, "linux-x86_64-tar", that the manifest is searched
    // for.
    config.installer = "tar";
    config.key = parse_public_key(signer.public_key_text()).value();
    config.running = parse_version("1.2.0").value();
    config.tls = &*tls;
    config.check_timeout = std::chrono::seconds(5);
    config.download_timeout = std::chrono::seconds(5);
    const bool held = c.held;
    // The callback ignores the release it is given and answers with the case's value, captured by
    // value.
    auto r = run(download_update(config, [held](const Release&) -> tl::expected<bool, std::string> { return held; }));
    if (c.want == "new") {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      auto* got = std::get_if<NewDownload>(&*r);
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), package);
      EXPECT_EQ(got->release.version_text, c.version);
    } else if (c.want == "held") {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_TRUE(std::holds_alternative<ReleaseAlreadyHeld>(*r)) << c.name;
    } else if (c.want == "none") {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_TRUE(std::holds_alternative<NoNewerRelease>(*r)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compared whole, not as a prefix, so the wording of these failures is fixed by this test.
      EXPECT_EQ(r.error().text, c.want) << c.name;
      EXPECT_EQ(r.error().signature, c.signature_failure) << c.name;
    }
  }
}

// The check's time-out bounds the name lookup too: a resolver that never answers ends the check with
// "Update check timed out", and an answer that comes after that touches nothing of the ended check.
// What the lookup finds is where the check connects.
TEST(DownloadUpdate, TheTimeOutCoversTheNameLookup) {
  base::testing::TempDir dir("update-lookup");
  auto pki = zorvane::testing::load_or_create_pki(dir.path());
  ASSERT_TRUE(pki.has_value()) << pki.error();
  // Announces 1.1.0, older than the running 1.2.0, so a check that gets through ends in "none"
  // with no package to serve.
  LoopbackHttps served(
      *pki, {{"/stable/latest.json",
              Answer{200, R"({"version":"1.1.0","platforms":{"linux-x86_64-tar":{"url":"u","signature":"s"}}})"}}});
  std::ifstream in(dir.path() / "ca.pem");
  const std::string ca((std::istreambuf_iterator<char>(in)), {});
  auto tls = build_update_tls_config(ca);
  ASSERT_TRUE(tls.has_value());
  testing::Signer signer;

  // Declared outside the loop so that the stored callback outlives the check it belongs to and can
  // be called at the end.
  std::vector<LookupDone> unanswered;
  // Makes a lookup that calls `done` before it returns, so the check also has to cope with an
  // answer that arrives at once.
  const auto answer = [](boost::system::error_code ec, std::vector<asio::ip::address> found) -> NameLookup {
    return [ec, found](const asio::any_io_executor&, const std::string&, const std::string&, LookupDone done) {
      done(ec, found);
    };
  };
  struct Case {
    std::string name;
    NameLookup lookup;
    // The resolver's own message follows "could not resolve localhost: " and may vary, so only the
    // start is compared.
    std::string want;  // "none" or the failure text (a prefix of it)
  };
  const Case cases[] = {
      {"the lookup never answers",
       [&unanswered](const asio::any_io_executor&, const std::string&, const std::string&, LookupDone done) {
         unanswered.push_back(std::move(done));
       },
       "Update check timed out"},
      {"the lookup fails", answer(asio::error::host_not_found, {}), "could not resolve localhost: "},
      {"the lookup finds nothing", answer({}, {}), "could not resolve localhost: no address"},
      {"the lookup finds the server", answer({}, {asio::ip::make_address("127.0.0.1")}), "none"},
  };
  for (const auto& c : cases) {
    CheckConfig config;
    config.base = "https://localhost:" + std::to_string(served.port());
    config.installer = "tar";
    config.key = parse_public_key(signer.public_key_text()).value();
    config.running = parse_version("1.2.0").value();
    config.tls = &*tls;
    // The case whose lookup never answers waits for this whole second; the others finish without
    // it.
    config.check_timeout = std::chrono::seconds(1);
    config.lookup = c.lookup;
    auto r = run(download_update(config, [](const Release&) -> tl::expected<bool, std::string> { return false; }));
    if (c.want == "none") {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_TRUE(std::holds_alternative<NoNewerRelease>(*r)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(r.error().text.rfind(c.want, 0), 0u) << c.name << ": " << r.error().text;
      // A failed lookup must not be reported as a signature failure.
      EXPECT_FALSE(r.error().signature) << c.name;
    }
  }
  // Only the first case stores a callback, so a count of one also shows that the check asked once
  // and did not retry.
  ASSERT_EQ(unanswered.size(), 1u);
  unanswered.front()(asio::error::host_not_found, {});  // late, after the check and its run-time ended
}

}  // namespace
}  // namespace zorvane::update
