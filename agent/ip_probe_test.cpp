/*
 * Tests the `ip-probe` subcommand by running the built agent inside a fresh network namespace, so
 * adding and removing the pool address never touches the host. Each test builds a shell script and
 * hands it to InNetNamespace, which runs it and returns the exit status and the combined output.
 * The test then searches that text for markers the script echoed. The cases cover arguments
 * refused before any address is added, a challenge served and the address taken away, and a port
 * that is already held.
 */
#include "agent/ip_probe.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/peer_testing.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"

namespace vm {
namespace {

const std::string kId = "abcdefghijklmnopqrstuvwxyz012345";               // 32, like the panel's
const std::string kNonce = "N0nce-of_43_characters_in_url_safe_base64x";  // 43

// status stays -1 when the shell did not exit normally, for example when it was killed by a
// signal.
struct NsRun {
  int status = -1;
  std::string out;
};

// Runs a shell script in a network namespace of its own (loopback up, no
// other interface), with the agent as $VM; the host's addresses are never
// touched.
NsRun InNetNamespace(const std::string& script) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not a
  // string literal.
  char tmpl[] = "/tmp/vm-ipprobe-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // A new network namespace starts with loopback down, so the script raises it before anything
  // else; set -u stops the script at the first unset variable.
  std::string body = "set -u\nVM=" + base::ShellQuote(VM_BINARY) + "\nD=" + base::ShellQuote(dir) +
                     "\nip link set lo up\n" + script + "\n";
  EXPECT_TRUE(testing::WriteFile(dir + "/run.sh", body));
  std::string cmd =
      "unshare --net sh " + base::ShellQuote(dir + "/run.sh") + " >" + base::ShellQuote(dir + "/out") + " 2>&1";
  int st = std::system(cmd.c_str());
  NsRun r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, base::ReadFile(dir + "/out").value_or("")};
  std::filesystem::remove_all(dir);
  return r;
}

TEST(IPProbe, RefusesBadArgumentsBeforeBinding) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // These lengths sit on either side of the accepted range, which includes the 32-character kId
  // and the 43-character kNonce.
  std::string id15(15, 'a'), n15(15, 'n'), n513(513, 'n');
  std::vector<Case> cases = {
      {{"203.0.113.7", kId}, "usage: vm ip-probe <ipv4> <challenge-id> <nonce> [seconds]"},
      {{"127.0.0.1", kId, kNonce}, "invalid IPv4 address"},
      {{"127.8.9.10", kId, kNonce}, "invalid IPv4 address"},
      {{"0.0.0.0", kId, kNonce}, "invalid IPv4 address"},
      {{"224.0.0.1", kId, kNonce}, "invalid IPv4 address"},
      {{"239.255.255.250", kId, kNonce}, "invalid IPv4 address"},
      {{"2001:db8::1", kId, kNonce}, "invalid IPv4 address"},
      {{"::ffff:127.0.0.1", kId, kNonce}, "invalid IPv4 address"},
      {{"203.0.113", kId, kNonce}, "invalid IPv4 address"},
      {{"203.0.113.7", id15, kNonce}, "invalid challenge ID"},
      {{"203.0.113.7", kId.substr(0, 20) + ".abc", kNonce}, "invalid challenge ID"},
      {{"203.0.113.7", kId.substr(0, 20) + "=abc", kNonce}, "invalid challenge ID"},
      {{"203.0.113.7", kId, n15}, "invalid nonce"},
      {{"203.0.113.7", kId, n513}, "invalid nonce"},
      {{"203.0.113.7", kId, kNonce, "4"}, "duration must be between 5 and 120 seconds"},
      {{"203.0.113.7", kId, kNonce, "121"}, "duration must be between 5 and 120 seconds"},
      {{"203.0.113.7", kId, kNonce, "ten"}, "duration must be between 5 and 120 seconds"},
  };
  // One namespace for every case: making one takes a while on a busy kernel.
  std::string script;
  // Each case echoes a "case i:" marker, then the agent's output, then its exit code, so one run's
  // output can be cut into per-case slices.
  for (size_t i = 0; i < cases.size(); ++i)
    script += fmt::format("echo case {}:; \"$VM\" ip-probe {} 2>&1; echo rc=$?\n", i, base::ShellJoin(cases[i].args));
  script += "echo addresses:; ip -4 -o addr show dev lo\n";
  auto r = InNetNamespace(script);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(base::ShellJoin(cases[i].args));
    size_t from = r.out.find(fmt::format("case {}:\n", i));
    // The slice ends at the next case's marker, or at "addresses:" for the last one; with 17
    // cases, case 16 runs up to "addresses:".
    size_t to = r.out.find(i + 1 < cases.size() ? fmt::format("case {}:\n", i + 1) : "addresses:");
    ASSERT_NE(from, std::string::npos) << r.out;
    std::string part = r.out.substr(from, to - from);
    // Error prints "\nError: <message>\n", so the message follows a space and is directly followed
    // by the echoed exit code 1.
    EXPECT_NE(part.find(" " + cases[i].message + "\nrc=1\n"), std::string::npos) << part;
  }
  // No 203.x address is left on loopback after all the refused cases, which shows each refusal
  // came before binding.
  EXPECT_EQ(r.out.find("inet 203."), std::string::npos) << r.out;
}

// Waits (by polling, up to a minute) until the probe answers on its address.
const std::string kWaitServing =
    "i=0; until curl -s -o /dev/null http://203.0.113.7/; do i=$((i+1)); [ $i -gt 600 ] && break; sleep 0.1; done\n";

// The probe serves for its whole duration: long enough for the requests below
// to fit inside it on a loaded machine, where starting each curl takes a while.
TEST(IPProbe, AnswersTheChallengeThenUnbinds) {
  // The challenge URL is this prefix followed by the challenge ID; a different last segment is
  // expected to give 404.
  std::string path = "/.well-known/tavrinx-ip-probe/";
  auto r = InNetNamespace("\"$VM\" ip-probe 203.0.113.7 " + kId + " " + kNonce +
                          " 30 >\"$D/out.vm\" 2>\"$D/err.vm\" &\npid=$!\n" + kWaitServing +
                          "echo during: $(ip -4 -o addr show dev lo | grep -c 'inet 203.0.113.7/32')\n"
                          "curl -s -D \"$D/h\" -o \"$D/b\" http://203.0.113.7" +
                          path + kId +
                          "\n"
                          "tr -d '\\r' <\"$D/h\"; echo body:; cat \"$D/b\"\n"
                          "echo other: $(curl -s -o /dev/null -w '%{http_code}' http://203.0.113.7" +
                          path + "x" + kId +
                          ")\n"
                          "echo post: $(curl -s -o /dev/null -w '%{http_code}' -X POST http://203.0.113.7" +
                          path + kId +
                          ")\n"
                          "echo head: $(curl -s -I -o /dev/null -w '%{http_code}' http://203.0.113.7" +
                          path + kId +
                          ")\n"
                          "wait $pid; echo rc=$?\n"
                          "echo after: $(ip -4 -o addr show dev lo | grep -c 'inet 203.0.113.7/32')\n");
  // "during: 1" means exactly one /32 copy of the address sat on loopback while the probe was
  // serving.
  EXPECT_NE(r.out.find("during: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nContent-Type: text/plain\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nCache-Control: no-store\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nX-Content-Type-Options: nosniff\n"), std::string::npos) << r.out;
  // The outputs must appear in this order: the body is the nonce alone, a wrong path gives 404,
  // POST gives 405 and HEAD gives 200; the probe then exits 0 after its 30 s and the address is
  // gone.
  EXPECT_NE(r.out.find("body:\n" + kNonce + "\nother: 404\npost: 405\nhead: 200\nrc=0\nafter: 0\n"), std::string::npos)
      << r.out;
}

// A wildcard listener on port 80 makes the probe's own listen fail. The script waits for "ready"
// so that the port is already held before the probe starts.
TEST(IPProbe, PortTakenEndsAndUnbinds) {
  auto r = InNetNamespace(
      "python3 -c 'import socket,sys,time\ns=socket.socket(); s.bind((\"0.0.0.0\",80)); s.listen(); "
      "print(\"ready\", flush=True); time.sleep(120)' >\"$D/py\" &\npy=$!\n"
      "i=0; until grep -q ready \"$D/py\"; do i=$((i+1)); [ $i -gt 600 ] && break; sleep 0.1; done\n"
      "\"$VM\" ip-probe 203.0.113.7 " +
      kId + " " + kNonce +
      " 2>\"$D/err\"; echo rc=$?\ncat \"$D/err\"\n"
      "kill $py\n"
      "echo after: $(ip -4 -o addr show dev lo | grep -c 'inet 203.0.113.7/32')\n");
  EXPECT_NE(r.out.find("rc=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" listen on 203.0.113.7:80: "), std::string::npos) << r.out;
  // The address is removed on this failure path too, not only after a full serving period.
  EXPECT_NE(r.out.find("after: 0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vm
