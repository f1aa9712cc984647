/*
 * Exercises the manager two ways: with a scripted issuance function, and in the fixture tests with
 * a local ACME test authority driven by a real Issuer. Each test gets its own temporary tree from
 * Dirs, where the domains folder grants authorisation and the ssl folder is the store. OptionsFor
 * points a manager at that tree with small fallback keys and a one-hour first-pass delay, so
 * background renewal stays out of the way. FakeObtain counts calls and can fail, stall or follow
 * an injected clock, so issuance counts and expiry margins can be asserted exactly.
 */
#include "panel/services/tlsmgr/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pkg/acme/acmetest/pebble.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/crypto/x509.h"

namespace tlsmgr {
namespace {
namespace fs = std::filesystem;
using acmetest::Pebble;
using acmetest::PebbleOptions;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;

// Only the permission bits are kept, such as 0644; -1 means the path could not be stat'ed.
int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A self-signed pair valid from now-1h until now+left, as a CertificateResult.
CertificateResult PairExpiringIn(const std::string& name, int64_t now, int64_t left) {
  // P-256 keys are quick to generate, unlike RSA. Starting an hour back makes the pair valid at
  // once.
  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  crypto::SelfSignedSpec s;
  s.common_name = name;
  s.dns_names = {name};
  s.not_before = now - 3600;
  s.not_after = now + left;
  return {*crypto::SelfSignedCertificate(*key, s), *key->ToPem(), ""};
}

struct Dirs {
  std::string root;
  Dirs() {
    // mkdtemp fills in the X's and creates the folder. Only domains is made here, leaving ssl and
    // acme for the manager to create.
    char t[] = "/tmp/tlsmgr-test-XXXXXX";
    root = mkdtemp(t);
    fs::create_directories(Domains());
  }
  ~Dirs() { fs::remove_all(root); }
  std::string Ssl() const { return root + "/ssl"; }
  std::string Domains() const { return root + "/domains"; }
  std::string Acme() const { return root + "/acme"; }
  // An empty file is enough, since the manager checks only that the entry exists.
  void Allow(const std::string& name) const { std::ofstream(Domains() + "/" + name) << ""; }
  // The files get the process's default modes, bypassing SaveCertificate, much like a pair left by
  // an earlier run.
  void Store(const std::string& name, const CertificateResult& r) const {
    fs::create_directories(Ssl() + "/" + name);
    std::ofstream(Ssl() + "/" + name + "/cert.pem") << r.certificate;
    std::ofstream(Ssl() + "/" + name + "/key.pem") << r.private_key;
  }
};

// Stand-in for the authority where only the manager's own logic is tested.
struct FakeObtain {
  std::atomic<int> calls{0};
  std::function<int64_t()> now = base::UnixNow;
  int64_t validity = 90 * kDay;
  bool fail = false;
  std::chrono::milliseconds delay{0};
  ObtainFunc Fn() {
    return
        [this](const std::string& domain, const std::string&, const std::string&) -> base::Result<CertificateResult> {
          // The call is counted before the delay and before a failure, so pollers see a pass as
          // soon as it starts and failed calls are counted too.
          calls++;
          std::this_thread::sleep_for(delay);
          if (fail) return base::Fail("obtain certificate: authority said no");
          // Validity counts from the injected clock, so a pair issued under a shifted now expires
          // exactly validity seconds later.
          return PairExpiringIn(domain, now(), validity);
        };
  }
};

ManagerOptions OptionsFor(const Dirs& d) {
  ManagerOptions o;
  o.cert_dir = d.Ssl();
  o.domain_dir = d.Domains();
  o.acme_dir = d.Acme();
  // 2048-bit keys keep fallback generation short. The one-hour first-pass delay keeps the renewal
  // thread idle in tests that call Start.
  o.fallback_key_bits = 2048;
  o.first_pass_delay = [] { return 1h; };
  return o;
}

bool IsFallback(const CertificatePtr& c) {
  auto info = crypto::ParseCertificatePem(c->cert_chain_pem);
  return info && info->common_name == kFallbackHostName;
}

TEST(Manager, UnauthorisedAndMalformedNamesGetTheFallbackWithoutIssuance) {
  Dirs d;
  FakeObtain fake;
  auto o = OptionsFor(d);
  o.obtain = fake.Fn();
  Manager m(o);
  d.Allow("ok.moxel.test");
  // Entries that would match if the name were taken as a path.
  fs::create_directories(d.Domains() + "/sub");
  // Each name is empty, missing from domains, or not a valid host name. Several would reach real
  // entries if joined to a path, and the 300-character one is longer than a host name may be.
  for (const std::string& name : std::vector<std::string>{
           "", "other.moxel.test", "..", ".", "sub/..", "../domains/ok.moxel.test", "ok.moxel.test.", "-ok.moxel.test",
           "ok_moxel.test", "ok.moxel.test\n", "ok.moxel.test:443", "*.moxel.test", std::string(300, 'a')}) {
    SCOPED_TRACE(name);
    auto c = m.GetCertificate(name);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(IsFallback(*c));
  }
  EXPECT_EQ(fake.calls, 0);
  // The fallback made before Start lives in memory only.
  EXPECT_FALSE(fs::exists(d.Ssl()));

  auto info = crypto::ParseCertificatePem((*m.GetCertificate(""))->cert_chain_pem);
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"tavrinx.local"});
  // A calendar year is 365 or 366 days, hence the one-day tolerance.
  EXPECT_NEAR(double(info->not_after - info->not_before), 365.0 * kDay, 1.0 * kDay);
}

TEST(Manager, HandshakesThatMissTheFallbackTogetherShareOnePair) {
  Dirs d;
  Manager m(OptionsFor(d));
  std::vector<CertificatePtr> got(6);
  {
    std::vector<std::jthread> handshakes;
    for (auto& c : got)
      handshakes.emplace_back([&m, &c] {
        auto r = m.GetCertificate("");
        if (r) c = *r;
      });
  }
  for (auto& c : got) {
    ASSERT_TRUE(c);
    // Equal pointers, not just equal text, show that one pair was generated and shared.
    EXPECT_EQ(c, got[0]);
  }
}

TEST(Manager, CacheAndStoreMargins) {
  Dirs d;
  FakeObtain fake;
  std::atomic<int64_t> now{base::UnixNow()};
  fake.now = [&] { return now.load(); };
  auto o = OptionsFor(d);
  o.obtain = fake.Fn();
  o.now = [&] { return now.load(); };
  Manager m(o);
  d.Allow("m.moxel.test");

  // A stored certificate with 23 hours left leads to issuance.
  d.Store("m.moxel.test", PairExpiringIn("m.moxel.test", now, 23 * 3600));
  // 23 hours (82800 s) is under the one-day store margin, so the stored pair is passed over and
  // the fake issues a new one.
  auto c = m.GetCertificate("m.moxel.test");
  ASSERT_TRUE(c);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ((*c)->not_after, now + 90 * kDay);
  // Cached now: no store read, no issuance.
  EXPECT_EQ(*m.GetCertificate("m.moxel.test"), *c);
  EXPECT_EQ(fake.calls, 1);

  // A cached certificate with 50 minutes left is passed over; the store holds
  // the same one, so the next issuance follows.
  now += 90 * kDay - 50 * 60;
  // After the jump the cached pair has 3000 s left, under the 3600 s cache margin, and its stored
  // copy is under a day.
  auto again = m.GetCertificate("m.moxel.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_NE(*again, *c);

  // A stored pair whose key does not belong to its certificate counts as missing.
  auto a = PairExpiringIn("k.moxel.test", now, 60 * kDay), b = PairExpiringIn("k.moxel.test", now, 60 * kDay);
  d.Allow("k.moxel.test");
  // The certificate comes from one pair and the key from another, so ParseKeyPair rejects them and
  // issuance follows.
  d.Store("k.moxel.test", {a.certificate, b.private_key, ""});
  ASSERT_TRUE(m.GetCertificate("k.moxel.test"));
  EXPECT_EQ(fake.calls, 3);

  // A failed issuance is answered with the fallback and nothing is cached.
  fake.fail = true;
  d.Allow("f.moxel.test");
  EXPECT_TRUE(IsFallback(*m.GetCertificate("f.moxel.test")));
  EXPECT_TRUE(IsFallback(*m.GetCertificate("f.moxel.test")));
  // Two handshakes took the count from 3 to 5, one issuance each, which shows the failure was not
  // cached.
  EXPECT_EQ(fake.calls, 5);
}

TEST(Manager, FallbackAtStart) {
  Dirs d;
  int64_t now = base::UnixNow();
  auto o = OptionsFor(d);
  Manager m(o);
  auto in_memory = m.GetCertificate("");
  ASSERT_TRUE(in_memory);

  // A stored fallback with 20 days left is replaced at Start...
  d.Store("fallback", PairExpiringIn("old.local", now, 20 * kDay));
  // 20 days is under the 30-day margin, so Start writes a new fallback.
  ASSERT_TRUE(m.Start());
  auto stored = base::ReadFile(d.Ssl() + "/fallback/cert.pem");
  auto info = crypto::ParseCertificatePem(*stored);
  EXPECT_EQ(info->common_name, "tavrinx.local");
  EXPECT_GT(info->not_after, now + 300 * kDay);
  EXPECT_EQ(FileMode(d.Ssl() + "/fallback"), 0755);
  EXPECT_EQ(FileMode(d.Ssl() + "/fallback/cert.pem"), 0644);
  EXPECT_EQ(FileMode(d.Ssl() + "/fallback/key.pem"), 0600);
  EXPECT_EQ(FileMode(d.Acme()), 0755);
  // ...while the one held in memory stays for the life of the process.
  EXPECT_EQ(*m.GetCertificate(""), *in_memory);
  m.Stop();

  // A fresh process serves the stored pair; one with 40 days left is kept.
  Manager next(o);
  // The new manager has not started, yet it serves the pair found in the store rather than making
  // one.
  EXPECT_EQ((*next.GetCertificate(""))->cert_chain_pem, *stored);
  d.Store("fallback", PairExpiringIn("kept.local", now, 40 * kDay));
  // 40 days is over the 30-day margin, so the stored pair survives Start.
  ASSERT_TRUE(next.Start());
  EXPECT_EQ(crypto::ParseCertificatePem(*base::ReadFile(d.Ssl() + "/fallback/cert.pem"))->common_name, "kept.local");
}

TEST(Manager, StartFailsWhenADirectoryCannotBeMade) {
  Dirs d;
  std::ofstream(d.root + "/file") << "";
  auto o = OptionsFor(d);
  o.cert_dir = d.root + "/file/ssl";
  Manager m(o);
  auto s = m.Start();
  ASSERT_FALSE(s);
  // The prefix comes from the wrap on the cert_dir failure, the first directory Start creates.
  EXPECT_TRUE(s.error().message().starts_with("create cert dir: ")) << s.error().message();
}

TEST(Manager, StopIsIdempotentAndWaitsForAPass) {
  Dirs d;
  FakeObtain fake;
  fake.delay = 400ms;
  auto o = OptionsFor(d);
  o.obtain = fake.Fn();
  o.first_pass_delay = [] { return 0ms; };
  d.Allow("slow.moxel.test");
  // 10 days left is inside the renewal margin, so the immediate pass orders a new pair and the
  // fake stalls 400 ms inside it.
  d.Store("slow.moxel.test", PairExpiringIn("slow.moxel.test", base::UnixNow(), 10 * kDay));
  Manager m(o);
  ASSERT_TRUE(m.Start());
  while (fake.calls == 0) std::this_thread::sleep_for(5ms);
  // Timing starts once the pass is known to be in the fake's sleep, so Stop must outlast most of
  // it.
  auto t0 = std::chrono::steady_clock::now();
  m.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // the pass finished first
  EXPECT_TRUE(fs::exists(d.Ssl() + "/slow.moxel.test/cert.pem"));
  auto renewed = crypto::ParseCertificatePem(*base::ReadFile(d.Ssl() + "/slow.moxel.test/cert.pem"));
  EXPECT_GT(renewed->not_after, base::UnixNow() + 80 * kDay);
  t0 = std::chrono::steady_clock::now();
  // The second Stop finds stopped_ set and returns without joining.
  m.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
}

TEST(Manager, RenewalPassSkipsFoldersAndFreshCertificates) {
  Dirs d;
  FakeObtain fake;
  int64_t now = base::UnixNow();
  auto o = OptionsFor(d);
  o.obtain = fake.Fn();
  Manager m(o);
  d.Allow("fresh.moxel.test");
  d.Store("fresh.moxel.test", PairExpiringIn("fresh.moxel.test", now, 40 * kDay));
  fs::create_directories(d.Domains() + "/folder.moxel.test");
  // A folder in domains is skipped even though its stored pair has only 5 days left.
  d.Store("folder.moxel.test", PairExpiringIn("folder.moxel.test", now, 5 * kDay));
  // With no stored pair, the pass leaves the first issuance to a handshake.
  d.Allow("never-issued.moxel.test");
  m.RenewExpiringCerts();
  EXPECT_EQ(fake.calls, 0);

  // With domains gone, iteration fails and the pass ends after logging.
  fs::remove_all(d.Domains());
  base::CaptureLog(true);
  m.RenewExpiringCerts();
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  // The first line is the pass's opening message and the second is the read failure.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("TLS: failed to read domains directory: "), std::string::npos) << log[1];
}

// Against the test authority: issuance through the web root during the
// handshake, storage, one order for concurrent handshakes, renewal.
class ManagerAcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pebble = std::make_unique<Pebble>(pebble_opts);
    ASSERT_TRUE(pebble->Ok()) << pebble->Error();
    AcmeSettings s;
    s.directory_url = pebble->DirectoryUrl();
    s.ca_bundle = pebble->CaBundle();
    s.cert_dir = d.Ssl();
    s.key_bits = 2048;
    s.poll_interval = 100ms;
    s.validation_timeout = 20s;
    // The Issuer reads the fixture's atomic nanosecond counter, so a test can move past its
    // spacing without sleeping.
    s.now_nanos = [this] { return clock.load(); };
    issuer = std::make_unique<Issuer>(s);
  }
  Manager MakeManager() {
    auto o = OptionsFor(d);
    // acme_dir is the authority's web root, so the challenges are validated through it.
    o.acme_dir = pebble->Webroot();
    o.email = "ops@example.org";
    o.obtain = [this](const std::string& a, const std::string& b, const std::string& c) {
      return issuer->ObtainCertificate(a, b, c);
    };
    return Manager(o);
  }
  PebbleOptions pebble_opts;
  Dirs d;
  std::unique_ptr<Pebble> pebble;
  std::unique_ptr<Issuer> issuer;
  std::atomic<int64_t> clock{base::UnixNowNanos()};
};

std::vector<CertificatePtr> TenAtOnce(Manager& m, const std::string& name) {
  std::vector<std::future<base::Result<CertificatePtr>>> fs;
  // launch::async gives each call its own thread. The by-reference capture holds because every
  // future is waited on before returning.
  for (int i = 0; i < 10; i++) fs.push_back(std::async(std::launch::async, [&] { return m.GetCertificate(name); }));
  std::vector<CertificatePtr> out;
  for (auto& f : fs) {
    auto r = f.get();
    EXPECT_TRUE(r);
    if (r) out.push_back(*r);
  }
  return out;
}

TEST_F(ManagerAcmeTest, HandshakesForANewNameShareOneOrderAndTheStore) {
  auto m = MakeManager();
  ASSERT_TRUE(m.Start());
  d.Allow("new.moxel.test");
  auto got = TenAtOnce(m, "new.moxel.test");
  ASSERT_EQ(got.size(), 10u);
  for (auto& c : got) EXPECT_EQ(c->cert_chain_pem, got[0]->cert_chain_pem);
  EXPECT_FALSE(IsFallback(got[0]));
  auto info = crypto::ParseCertificatePem(got[0]->cert_chain_pem);
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"new.moxel.test"});
  EXPECT_EQ(pebble->CountLog("Added order"), 1);
  EXPECT_GE(pebble->ChallengeRequests(), 1);
  // What a handshake presents is a whole chain up to the authority's root.
  {
    std::ofstream(d.root + "/root.pem") << pebble->IssuingRootPem();
    std::ofstream(d.root + "/chain.pem") << got[0]->cert_chain_pem;
    // openssl checks that the presented chain, with its intermediates given as untrusted input,
    // reaches the authority's root and suits a TLS server.
    std::string cmd = fmt::format(
        "openssl verify -purpose sslserver -CAfile {0}/root.pem -untrusted {0}/chain.pem "
        "{0}/chain.pem >/dev/null 2>&1",
        d.root);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Stored with the store's modes, and read back by the next process
  // without another order.
  std::string dir = d.Ssl() + "/new.moxel.test";
  EXPECT_EQ(FileMode(dir), 0755);
  EXPECT_EQ(FileMode(dir + "/cert.pem"), 0644);
  EXPECT_EQ(FileMode(dir + "/key.pem"), 0600);
  EXPECT_EQ(*base::ReadFile(dir + "/cert.pem"), got[0]->cert_chain_pem);
  EXPECT_EQ(FileMode(d.Ssl() + "/acme-account-letsencrypt.json"), 0600);
  m.Stop();
  // The next manager is never started; its first handshake finds the stored pair, so neither log
  // count rises.
  auto next = MakeManager();
  auto c = next.GetCertificate("new.moxel.test");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->cert_chain_pem, got[0]->cert_chain_pem);
  EXPECT_EQ(pebble->CountLog("Added order"), 1);
  EXPECT_EQ(pebble->CountLog("POST /sign-me-up"), 1);
}

TEST_F(ManagerAcmeTest, StoredCertificateTenDaysFromExpiryIsRenewed) {
  auto m = MakeManager();
  int64_t now = base::UnixNow();
  d.Allow("a-renew.moxel.test");
  // Both 10 and 12 days fall inside the 30-day margin, so both names are due.
  d.Store("a-renew.moxel.test", PairExpiringIn("a-renew.moxel.test", now, 10 * kDay));
  d.Allow("b-later.moxel.test");
  d.Store("b-later.moxel.test", PairExpiringIn("b-later.moxel.test", now, 12 * kDay));

  base::CaptureLog(true);
  // Names are visited in sorted order, so a-renew is ordered first and b-later meets the spacing.
  m.RenewExpiringCerts();
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  auto info = crypto::ParseCertificatePem(*base::ReadFile(d.Ssl() + "/a-renew.moxel.test/cert.pem"));
  ASSERT_TRUE(info);
  EXPECT_GT(info->not_after, now + 60 * kDay);
  // The renewed leaf is issued by the authority rather than self-signed.
  EXPECT_NE(info->issuer_common_name, "a-renew.moxel.test");
  EXPECT_EQ(pebble->CountLog("Added order"), 1);
  // The served certificate is the renewed one.
  EXPECT_EQ((*m.GetCertificate("a-renew.moxel.test"))->not_after, info->not_after);
  // The second name falls to the 10-second spacing and waits for a later pass.
  auto has = [&](std::string_view t) {
    return std::any_of(log.begin(), log.end(), [&](auto& l) { return l.find(t) != std::string::npos; });
  };
  EXPECT_TRUE(has("TLS: renewing certificate for a-renew.moxel.test"));
  EXPECT_TRUE(has("TLS: failed to renew certificate for b-later.moxel.test: rate limited: global rate limit: wait"));
  // Adds 11 seconds, in nanoseconds, to move the issuer's clock past the 10-second spacing.
  clock += 11'000'000'000;
  m.RenewExpiringCerts();
  EXPECT_GT(crypto::ParseCertificatePem(*base::ReadFile(d.Ssl() + "/b-later.moxel.test/cert.pem"))->not_after,
            now + 60 * kDay);
  // The second pass orders only b-later, since a-renew is now fresh and is skipped.
  EXPECT_EQ(pebble->CountLog("Added order"), 2);
}

class ManagerFailingAcmeTest : public ManagerAcmeTest {
 protected:
  // With challenges not served, validation fails and the order ends in error.
  ManagerFailingAcmeTest() { pebble_opts.serve_challenges = false; }
};

TEST_F(ManagerFailingAcmeTest, FailedIssuanceServesTheFallbackAndIsTriedOnce) {
  auto m = MakeManager();
  d.Allow("down.moxel.test");
  auto got = TenAtOnce(m, "down.moxel.test");
  ASSERT_EQ(got.size(), 10u);
  for (auto& c : got) EXPECT_TRUE(IsFallback(c));
  // The other nine were refused by the per-name rule, not sent.
  EXPECT_EQ(pebble->CountLog("Added order"), 1);
}

}  // namespace
}  // namespace tlsmgr
