#include "pkg/crypto/sshkey.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output, or nothing when it fails.
std::optional<std::string> RunCmd(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class SSHKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/moxel-sshkey-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  // The public line ssh-keygen prints for a private key file, comment dropped.
  std::optional<std::string> KeygenPublic(const std::string& path) {
    auto out = RunCmd("ssh-keygen -y -f " + base::ShellQuote(path));
    if (!out) return out;
    auto f = base::Split(base::Trim(*out), " ");
    return f[0] + " " + f[1] + "\n";
  }
  std::string dir_;
};

TEST_F(SSHKeyTest, GeneratedKeyIsReadByKeygen) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key);
  auto pem = MarshalOpenSSHPrivateKey(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  auto line = AuthorizedKeyLine(Ed25519PublicBlob(key->public_key));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  auto path = Write("id", *pem);
  // Exactly ssh-keygen's own line: the comment is empty, so nothing follows the key.
  EXPECT_EQ(RunCmd("ssh-keygen -y -f " + base::ShellQuote(path)), *line);
  EXPECT_EQ(PublicBlobFromPrivateKey(*pem).value(), Ed25519PublicBlob(key->public_key));

  // The comment travels inside the private section.
  auto named = MarshalOpenSSHPrivateKey(*key, "node key");
  ASSERT_TRUE(named);
  EXPECT_EQ(RunCmd("ssh-keygen -l -f " + base::ShellQuote(Write("named", *named))).value_or("").find("node key") !=
                std::string::npos,
            true);
}

TEST_F(SSHKeyTest, ReadsKeysMadeByOtherTools) {
  struct Case {
    std::string name, make;
  };
  for (const Case& tc : {
           Case{"ed25519", "ssh-keygen -q -t ed25519 -N '' -C c -f {}"},
           Case{"ecdsa", "ssh-keygen -q -t ecdsa -b 256 -N '' -C c -f {}"},
           Case{"ecdsa384pem", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -C c -f {}"},
           Case{"rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -C c -f {}"},
           Case{"rsapem", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C c -f {}"},
       }) {
    SCOPED_TRACE(tc.name);
    std::string path = dir_ + "/" + tc.name;
    ASSERT_TRUE(RunCmd(base::ReplaceAll(tc.make, "{}", base::ShellQuote(path))));
    chmod(path.c_str(), 0600);
    auto want = KeygenPublic(path);
    ASSERT_TRUE(want);
    auto blob = PublicBlobFromPrivateKey(base::ReadFile(path).value());
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(AuthorizedKeyLine(*blob).value(), *want);
  }

  // ssh-keygen cannot read PKCS#8 Ed25519; openssl names the raw public key.
  std::string path = dir_ + "/pkcs8";
  ASSERT_TRUE(RunCmd("openssl genpkey -algorithm ed25519 -out " + base::ShellQuote(path)));
  auto der = RunCmd("openssl pkey -in " + base::ShellQuote(path) + " -pubout -outform DER");
  ASSERT_TRUE(der && der->size() > 32);
  auto blob = PublicBlobFromPrivateKey(base::ReadFile(path).value());
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*blob, Ed25519PublicBlob(der->substr(der->size() - 32)));
}

TEST_F(SSHKeyTest, RefusesWhatItCannotRead) {
  std::string path = dir_ + "/locked";
  ASSERT_TRUE(RunCmd("ssh-keygen -q -t ed25519 -N secret -f " + base::ShellQuote(path)));
  EXPECT_FALSE(PublicBlobFromPrivateKey(base::ReadFile(path).value()));
  ASSERT_TRUE(RunCmd("ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f " + base::ShellQuote(path + "pem")));
  EXPECT_FALSE(PublicBlobFromPrivateKey(base::ReadFile(path + "pem").value()));
  EXPECT_FALSE(PublicBlobFromPrivateKey("not a key"));
  EXPECT_FALSE(PublicBlobFromPrivateKey(""));
  EXPECT_FALSE(
      PublicBlobFromPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n"));

  // A key whose private half does not match its public half, and one cut short.
  auto key = GenerateEd25519().value();
  auto other = GenerateEd25519().value();
  Ed25519Key mixed{other.seed, key.public_key};
  EXPECT_FALSE(PublicBlobFromPrivateKey(MarshalOpenSSHPrivateKey(mixed).value()));
  std::string pem = MarshalOpenSSHPrivateKey(key).value();
  auto lines = base::Split(pem, "\n");
  std::string cut = lines[0] + "\n" + lines[1] + "\n" + lines.back() + "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_FALSE(PublicBlobFromPrivateKey(cut));
  EXPECT_FALSE(AuthorizedKeyLine(""));
}

}  // namespace
}  // namespace crypto
