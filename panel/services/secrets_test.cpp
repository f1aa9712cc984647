#include "panel/services/secrets.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// printf pw | argon2 saltsaltsalt -id -t 1 -m 16 -p 4 -e
constexpr std::string_view kToolHash =
    "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0$fJSSGgNosKd21rjdAS0cVIATYtY4tbgBORfSMd9QZB4";
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/moxel-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::CaptureLog(true);
  }
  void TearDown() override {
    base::CaptureLog(false);
    fs::remove_all(dir_);
  }
  // Standard output of a shell command; nothing when it exits non-zero.
  std::optional<std::string> Output(const std::string& cmd) {
    std::string out = dir_ + "/out";
    if (std::system((cmd + " > " + base::ShellQuote(out) + " 2>/dev/null").c_str()) != 0) return std::nullopt;
    return base::ReadFile(out).value();
  }
  std::string dir_;
};

// --- password hashes ---

TEST_F(SecretsTest, HashPasswordForm) {
  // Every run costs 64 MiB and a pass over it: keep their number small.
  std::string a = HashPassword("correct horse");
  std::string b = HashPassword("correct horse");
  EXPECT_NE(a, b) << "each hash has its own salt";
  for (const std::string& h : {a, b}) {
    EXPECT_EQ(h.size(), 97u);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=1,p=4$")) << h;
    auto parts = base::Split(h, "$");
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(base::Base64Decode(parts[4], false).value_or("").size(), 16u);
    EXPECT_EQ(base::Base64Decode(parts[5], false).value_or("").size(), 32u);
    EXPECT_TRUE(VerifyPassword("correct horse", h, ""));
  }
  EXPECT_FALSE(VerifyPassword("correct horsf", a, ""));
  EXPECT_FALSE(VerifyPassword("", b, ""));
}

TEST_F(SecretsTest, VerifiesHashesMadeByTheArgon2Tool) {
  struct Case {
    std::string password, salt, options;
  };
  for (const Case& tc : {
           Case{"pw", "saltsaltsalt", "-t 1 -m 16 -p 4"},  // the panel's own costs
           Case{"pw", "saltsaltsalt", "-t 2 -k 32768 -p 2"},
           Case{"an older password", "0123456789abcdef", "-t 3 -k 4096 -p 1 -l 16"},
           Case{"x", "saltsalt", "-t 1 -k 2048 -p 8 -l 64"},
       }) {
    auto out = Output("printf %s " + base::ShellQuote(tc.password) + " | argon2 " + base::ShellQuote(tc.salt) +
                      " -id -e " + tc.options);
    ASSERT_TRUE(out) << tc.options;
    std::string hash = base::Trim(*out);
    SCOPED_TRACE(hash);
    ASSERT_TRUE(hash.starts_with("$argon2id$v=19$"));
    EXPECT_TRUE(VerifyPassword(tc.password, hash, "k"));
    EXPECT_FALSE(VerifyPassword(tc.password + "!", hash, "k"));
  }
  auto panel_costs = Output("printf pw | argon2 saltsaltsalt -id -e -t 1 -m 16 -p 4 -l 32");
  ASSERT_TRUE(panel_costs);
  EXPECT_THAT(*panel_costs, HasSubstr("$m=65536,t=1,p=4$"));
}

TEST_F(SecretsTest, MalformedHashesNeverMatch) {
  auto good = Output("printf pw | argon2 saltsaltsalt -id -e -t 1 -k 1024 -p 1");
  ASSERT_TRUE(good);
  std::string h = base::Trim(*good);  // $argon2id$v=19$m=1024,t=1,p=1$<salt>$<key>
  auto parts = base::Split(h, "$");
  const std::string salt = parts[4], key = parts[5];
  ASSERT_TRUE(VerifyPassword("pw", h, ""));
  for (const std::string& bad : {
           "$argon2id$v=19$m=1024,t=1,p=1$" + salt,              // key missing
           "$argon2id$m=1024,t=1,p=1$" + salt + "$" + key,       // five parts
           "$argon2id$v=19$x=1024,t=1,p=1$" + salt + "$" + key,  // no cost part
           "$argon2id$v=19$m=0,t=1,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=0,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1,p=0$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1,p=256$" + salt + "$" + key,
           "$argon2id$v=19$m=-1024,t=1,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1,p=1,x=2$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1,p=1x$" + salt + "$" + key,
           "$argon2id$v=19$m=99999999999,t=1,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "=$" + key,  // padded Base64 is refused
           "$argon2id$v=19$m=1024,t=1,p=1$!!$" + key,
           "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$",           // empty key matches nothing
           "$argon2id$v=19$m=1024,t=1,p=1$$" + key,                 // empty salt
           "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + key.substr(0, 4),
           "$argon2" + std::string(64, 'a'),
       }) {
    EXPECT_FALSE(VerifyPassword("pw", bad, "k")) << bad;
    EXPECT_FALSE(VerifyPassword("", bad, "k")) << bad;
  }
  // Parts before the costs are not examined, and parts after the key are ignored.
  EXPECT_TRUE(VerifyArgon2id("pw", "$x$y$m=1024,t=1,p=1$" + salt + "$" + key + "$extra"));
}

TEST_F(SecretsTest, OlderPasswordForms) {
  const std::string hex = base::HexEncode(crypto::Sha256("hunter2"));
  EXPECT_TRUE(VerifyPassword("hunter2", hex, ""));
  EXPECT_FALSE(VerifyPassword("hunter3", hex, ""));
  EXPECT_FALSE(VerifyPassword("hunter2", base::ToUpper(hex), ""));
  EXPECT_FALSE(VerifyPassword("hunter2", "", "k"));
  EXPECT_FALSE(VerifyPassword("", "", "k"));

  const std::string legacy = LegacyEncrypt("hunter2", "master");
  EXPECT_TRUE(VerifyPassword("hunter2", legacy, "master"));
  EXPECT_FALSE(VerifyPassword("hunter2", legacy, "other"));
  EXPECT_FALSE(VerifyPassword("hunter3", legacy, "master"));
  // Without a key nothing is reversible, so the plain word itself is no match.
  EXPECT_FALSE(VerifyPassword("hunter2", "hunter2", ""));
}

// --- stored secrets ---

TEST_F(SecretsTest, SecretsRoundTrip) {
  const std::string binary("\0\x01\xff secret \n", 12);
  for (const std::string& plain : {std::string("p"), std::string("a VM password"), binary, std::string(100000, 'x')}) {
    auto a = Encrypt(plain, "master key");
    auto b = Encrypt(plain, "master key");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("AESGCM$"));
    EXPECT_NE(*a, *b) << "a fresh nonce every time";
    EXPECT_EQ(base::Base64Decode(a->substr(7)).value().size(), 12 + plain.size() + 16);
    EXPECT_EQ(Decrypt(*a, "master key"), plain);
    EXPECT_EQ(Decrypt(*b, "master key"), plain);
    EXPECT_FALSE(IsLegacyXOR(*a));
  }
  EXPECT_EQ(Encrypt("", "master key").value(), "");
  EXPECT_EQ(Decrypt("", "master key"), "");
  EXPECT_THAT(base::CapturedLog(), ElementsAre()) << "the empty text is read silently";
}

TEST_F(SecretsTest, KeyIsDerivedOverTheFixedLabel) {
  EXPECT_EQ(DeriveAESKey("k").size(), 32u);
  EXPECT_EQ(DeriveAESKey("k"), DeriveAESKey("k"));
  EXPECT_NE(DeriveAESKey("k"), DeriveAESKey("k2"));
  EXPECT_NE(DeriveAESKey("k"), crypto::Sha256("k"));
  // A text sealed by hand under the derived key reads back: the format is
  // nonce || ciphertext || tag with no additional data.
  const std::string nonce(12, '\x07');
  auto sealed = crypto::AesGcmSeal(DeriveAESKey("k"), nonce, "by hand");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Decrypt("AESGCM$" + base::Base64Encode(nonce + *sealed), "k"), "by hand");
}

TEST_F(SecretsTest, UnreadableSecretsGiveEmptyWithOneWarning) {
  const std::string good = Encrypt("node private key", "right key").value();
  std::string body = base::Base64Decode(good.substr(7)).value();
  std::string flipped = body;
  flipped[20] ^= 1;
  std::string flipped_tag = body;
  flipped_tag.back() ^= 0x80;
  struct Case {
    std::string name, stored, key, line;
  };
  const std::string open = "[WARN] Decrypt: AES-GCM open failed, returning empty: ";
  const std::string unknown =
      "[WARN] Decrypt: Unrecognized encryption format (no AESGCM prefix, not legacy XOR), returning empty";
  for (const Case& tc : {
           Case{"other key", good, "wrong key", open},
           Case{"empty key", good, "", open},
           Case{"tampered ciphertext", "AESGCM$" + base::Base64Encode(flipped), "right key", open},
           Case{"tampered tag", "AESGCM$" + base::Base64Encode(flipped_tag), "right key", open},
           Case{"bad base64", "AESGCM$not*base64", "right key",
                "[WARN] Decrypt: AES-GCM data failed base64 decode, returning empty: "},
           Case{"unpadded base64", "AESGCM$" + base::Base64Encode(body, false).substr(0, 41), "right key",
                "[WARN] Decrypt: AES-GCM data failed base64 decode, returning empty: "},
           Case{"too short", "AESGCM$" + base::Base64Encode(body.substr(0, 27)), "right key",
                "[WARN] Decrypt: AES-GCM data too short for nonce+overhead, returning empty"},
           Case{"plain word", "root", "right key", unknown},
           Case{"four base64 characters", "YWJj", "right key", unknown},
           Case{"password hash", std::string(kToolHash), "right key", unknown},
           Case{"hex digest", base::HexEncode(crypto::Sha256("x")).substr(0, 63), "right key", unknown},
       }) {
    SCOPED_TRACE(tc.name);
    base::CapturedLog();
    EXPECT_EQ(Decrypt(tc.stored, tc.key), "");
    auto lines = base::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(tc.line)) << lines[0];
    if (tc.line.ends_with(": ")) {
      EXPECT_GT(lines[0].size(), tc.line.size()) << "the cause follows";
    }
  }
}

TEST_F(SecretsTest, DecryptPasswordOfAHashIsSilent) {
  EXPECT_EQ(DecryptPassword(kToolHash, "k"), "");
  EXPECT_THAT(base::CapturedLog(), ElementsAre());
  EXPECT_EQ(DecryptPassword(Encrypt("vm pass", "k").value(), "k"), "vm pass");
  EXPECT_EQ(DecryptPassword(LegacyEncrypt("vm pass", "k"), "k"), "vm pass");
  EXPECT_EQ(DecryptPassword("root", "k"), "");
  EXPECT_EQ(base::CapturedLog().size(), 1u);
}

// --- the legacy reversible form ---

TEST_F(SecretsTest, LegacyFormRules) {
  // Byte i is shifted by key byte i-1, the first byte by the last key byte;
  // an addition that wraps, not an exclusive or.
  EXPECT_EQ(LegacyEncrypt(std::string(4, '\0'), "abc"), base::Base64Encode("cabc"));
  EXPECT_EQ(LegacyEncrypt("\xff", "\x02"), base::Base64Encode("\x01"));
  EXPECT_EQ(LegacyEncrypt("AAAA", "\x01\x02\x03"), base::Base64Encode("DBCD"));
  EXPECT_EQ(LegacyDecrypt(base::Base64Encode("\x01"), "\x02"), "\xff");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const std::string& key : {std::string("k"), std::string("abc"), std::string("a much longer master key"),
                                 std::string("\xff\x00\x80", 3)})
    for (const std::string& x : {all, std::string("p"), std::string("node syslog secret")}) {
      std::string enc = LegacyEncrypt(x, key);
      EXPECT_EQ(LegacyDecrypt(enc, key), x);
      if (enc.size() > 4) {
        EXPECT_TRUE(IsLegacyXOR(enc));
        EXPECT_EQ(Decrypt(enc, key), x);
      }
    }
  // An empty key changes nothing either way; text that is not Base64 passes through.
  EXPECT_EQ(LegacyEncrypt("plain", ""), "plain");
  EXPECT_EQ(LegacyDecrypt("cGxhaW4=", ""), "cGxhaW4=");
  EXPECT_EQ(LegacyDecrypt("not base64!", "k"), "not base64!");

  struct Case {
    std::string text;
    bool legacy;
  };
  for (const Case& tc : {Case{"", false}, Case{"YWJj", false}, Case{"YWJjZA==", true}, Case{"YWJjZGVm", true},
                         Case{"YWJjZA", false}, Case{"root", false}, Case{"$argon2aGVsbG8=", false},
                         Case{"AESGCM$YWJjZA==", false}, Case{"YWJj ZA==", false}})
    EXPECT_EQ(IsLegacyXOR(tc.text), tc.legacy) << tc.text;
  // An 8-character legacy text decodes; a 4-character one is not the legacy form.
  EXPECT_EQ(Decrypt(LegacyEncrypt("abcd", "k"), "k"), "abcd");
  EXPECT_TRUE(base::CapturedLog().empty());
}

// --- the configured master key ---

TEST_F(SecretsTest, MasterKeyComesFromTheConfiguration) {
  const std::string path = dir_ + "/config.ini";
  ASSERT_TRUE(base::WriteFileAtomic(path, "encryption_key = first\n", 0600));
  config::SetPath(path);
  ASSERT_TRUE(config::Reload());
  std::string sealed = Encrypt("secret").value();
  EXPECT_EQ(Decrypt(sealed), "secret");
  EXPECT_EQ(Decrypt(sealed, "first"), "secret");
  EXPECT_EQ(DeriveAESKey(), DeriveAESKey("first"));
  EXPECT_TRUE(VerifyPassword("pw", LegacyEncrypt("pw")));
  EXPECT_EQ(LegacyDecrypt(LegacyEncrypt("pw", "first")), "pw");

  // A changed key makes the older texts unreadable.
  ASSERT_TRUE(base::WriteFileAtomic(path, "encryption_key = second\n", 0600));
  ASSERT_TRUE(config::Reload());
  EXPECT_EQ(Decrypt(sealed), "");
  EXPECT_EQ(base::CapturedLog().size(), 1u);
  config::SetPath(config::kDefaultPath);
  config::Shared().Clear();
  ASSERT_TRUE(config::Reload());
}

// --- SSH keys and random helpers ---

TEST_F(SecretsTest, GeneratedKeyPairIsAcceptedBySSHKeygen) {
  auto pair = GenerateSSHKeyPair("master");
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(pair->private_key.starts_with("AESGCM$"));
  EXPECT_TRUE(pair->public_key.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(pair->public_key.ends_with("\n"));
  std::string pem = Decrypt(pair->private_key, "master");
  ASSERT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << pem;
  const std::string file = dir_ + "/id_ed25519";
  ASSERT_TRUE(base::WriteFileAtomic(file, pem, 0600));
  EXPECT_EQ(Output("ssh-keygen -y -f " + base::ShellQuote(file)), pair->public_key);
  EXPECT_EQ(PublicKeyFromPrivateKey(pem).value(), pair->public_key);
  EXPECT_NE(GenerateSSHKeyPair("master").value().public_key, pair->public_key);
}

TEST_F(SecretsTest, PublicKeyOfForeignAndBrokenKeys) {
  const std::string file = dir_ + "/id_rsa";
  ASSERT_TRUE(Output("ssh-keygen -q -t rsa -b 2048 -N '' -C '' -m PEM -f " + base::ShellQuote(file)));
  // ssh-keygen ends its line with a blank before the empty comment.
  EXPECT_EQ(PublicKeyFromPrivateKey(base::ReadFile(file).value()).value(),
            base::Trim(base::ReadFile(file + ".pub").value()) + "\n");
  auto bad = PublicKeyFromPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse private key: ")) << bad.error().message();
}

TEST_F(SecretsTest, RandStrAndMAC) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s = RandStr(5000);
  ASSERT_EQ(s.size(), 5000u);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 62u);
  for (char c : seen) EXPECT_NE(alphabet.find(c), std::string::npos);
  EXPECT_EQ(RandStr(0), "");
  std::string mac = GenerateMAC();
  ASSERT_EQ(mac.size(), 17u);
  int first = std::stoi(mac.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 3, 2);
}

TEST_F(SecretsTest, HashingFromManyThreads) {
  const std::string hash = HashPassword("shared");
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      std::string own = HashPassword("p" + std::to_string(t));
      if (VerifyPassword(t % 2 ? "shared" : "other", hash, "") == bool(t % 2) && own.size() == 97)
        ++ok;
    });
  threads.clear();
  EXPECT_EQ(ok, 2);
}

}  // namespace
}  // namespace services
