// The container task scripts as text: read by bash and shellcheck inside the
// engine's own wrapper, values quoted as each script's rule says, and the
// parts that depend on the request (volumes, sizes) in their place.
#include <gtest/gtest.h>

#include "panel/services/container/containerops/containerops.h"
#include "panel/services/tasks/protocol.h"
#include "tests/support/support.h"

namespace containerops {
namespace {

// bash -n and shellcheck over the script as the node receives it. SC2015
// is the account step's "useradd ... && true || usermod ...": the middle
// command cannot fail, so it reads as the if-then-else it is.
void Lint(const std::string& script) {
  support::TempDir dir;
  // The script is wrapped with fresh run markers first, so the tools read exactly what the node
  // would run.
  std::string file = dir.Write("s.sh", tasks::WrapScript(script, tasks::NewRunMarkers()));
  // "-f gcc" prints one line per finding, and "2>&1" puts the tool's errors into the captured
  // output that a failed check shows.
  for (const std::string tool : {"bash -n", "shellcheck -s bash -f gcc -e SC2015"}) {
    auto [out, rc] = support::RunCommand(tool + " " + file + " 2>&1");
    EXPECT_EQ(rc, 0) << tool << ":\n" << out << "\n" << script;
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches, so Count("aaa", "aa") is 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every value here is made only of plain characters, so the create script should leave all of them
// unquoted.
const ProvisionRequest kPlain{.Name = "web", .StoragePool = "tavrinx-pool", .Image = "images:debian/13"};
// The space in the pool name forces quoting. One volume has a nonzero size and the other has 0, to
// cover the size option being present and absent.
const ProvisionRequest kOdd{.Name = "web",
                            .StoragePool = "my pool",
                            .Image = "docker:nginx:1.27",
                            .Volumes = {{"data", "/srv/data", 1073741824, ""}, {"cache", "/var/cache", 0, ""}}};

TEST(ContainerScripts, PassBashAndShellcheck) {
  // "it's" and "x'; reboot; '" put single quotes inside values, so the linters also check the
  // quote escaping.
  for (const std::string& s :
       {BuildCreateScript(5, kPlain), BuildCreateScript(5, kOdd), BuildStartScript("web"),
        StagedScript("Restarting container", BuildRestartScriptBody("it's")), BuildDeleteScript("it's", true),
        BuildUpdateImageScript("images:debian/13"), BuildUpdateImageScript("x'; reboot; '")})
    Lint(s);
}

TEST(ContainerScripts, LifecycleValuesAlwaysSingleQuoted) {
  EXPECT_EQ(BuildStartScriptBody("web"), "incus start -- 'web' || taskFail 'incus start failed';");
  // An embedded quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(BuildStopScriptBody("it's"), "incus stop -- 'it'\\''s' || taskFail 'incus stop failed';");
  // A restart is exactly the stop body followed by the start body.
  EXPECT_EQ(BuildRestartScriptBody("web"), BuildStopScriptBody("web") + BuildStartScriptBody("web"));
  EXPECT_EQ(BuildDeleteScriptBody("web"), "incus delete --force -- 'web' || taskFail 'incus delete failed';");
  std::string refresh = BuildUpdateImageScript("x'y");
  EXPECT_NE(refresh.find("incus image refresh -- 'x'\\''y'"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("incus image info --format=csv -- 'x'\\''y'"), std::string::npos) << refresh;
}

TEST(ContainerScripts, CreateQuotesOnlyWhatNeedsIt) {
  std::string plain = BuildCreateScript(5, kPlain);
  // Plain values appear bare in the variable assignments.
  EXPECT_NE(plain.find("WANTED_POOL=tavrinx-pool;WANTED_NAME=web;"), std::string::npos);
  EXPECT_NE(plain.find("incus launch -c limits.cpu=2 -c limits.memory=2GiB -s tavrinx-pool -n incusbr0 -- "
                       "images:debian/13 web || taskFail 'incus launch failed';"),
            std::string::npos);
  // The idmap value contains spaces and is fixed text, so it is always double-quoted.
  EXPECT_NE(plain.find("incus config set -- web raw.idmap \"both 10000 10000\""), std::string::npos);
  // The first single quote in the plain script must be the one opening a stage prompt's format
  // text, so no value before it was quoted.
  EXPECT_EQ(plain.find('\''), plain.find("'\\n")) << "only the fixed texts are quoted: " << plain;

  std::string odd = BuildCreateScript(5, kOdd);
  EXPECT_NE(odd.find("WANTED_POOL='my pool';"), std::string::npos);
  EXPECT_NE(odd.find("-s 'my pool' -n incusbr0 -- "), std::string::npos);
  // The storage volume name is built from the volume name and container id 5 and stays unquoted,
  // while the pool is quoted.
  EXPECT_NE(odd.find("pool='my pool' source=data--ct5"), std::string::npos);
}

TEST(ContainerScripts, CreateStagesAndVolumes) {
  std::string plain = BuildCreateScript(5, kPlain);
  // With no volumes requested there is neither a volume stage nor a create command.
  EXPECT_EQ(plain.find("persistent volume"), std::string::npos);
  EXPECT_EQ(plain.find("storage volume create"), std::string::npos);

  std::string odd = BuildCreateScript(5, kOdd);
  // The stage counts both volumes and is announced once, not once per volume.
  EXPECT_EQ(Count(odd, "'Attaching 2 persistent volume(s)'"), 1u);
  size_t data = odd.find("incus storage volume create --type filesystem -- 'my pool' data--ct5 size=1073741824 2>&1");
  size_t data_dev = odd.find(
      "incus config device add -- web vol-data disk pool='my pool' source=data--ct5 path=/srv/data shift=true");
  size_t cache = odd.find("incus storage volume create --type filesystem -- 'my pool' cache--ct5 2>&1");
  size_t cache_dev = odd.find("vol-cache disk pool='my pool' source=cache--ct5 path=/var/cache shift=true");
  // With size 0 the command goes straight from the volume name to the redirect, with no size
  // option.
  ASSERT_NE(cache, std::string::npos) << "a volume of size 0 has no size option:\n" << odd;
  // Each volume is created before its device is added, and volumes follow the request's order.
  EXPECT_LT(data, data_dev);
  EXPECT_LT(data_dev, cache);
  EXPECT_LT(cache, cache_dev);
  EXPECT_NE(odd.find("taskFail 'storage volume create data--ct5 failed'"), std::string::npos);
  EXPECT_NE(odd.find("taskFail 'volume cache attach failed'"), std::string::npos);

  // The stage prompts in order, each on a line of its own.
  size_t at = 0;
  for (const char* stage : {"Resolving image and storage pool", "Launching container", "Configuring container",
                            "Installing baseline packages", "Attaching 2 persistent volume(s)", "Complete"}) {
    // Each search starts where the last prompt was found, so the stages must appear in this order.
    // The leading newline requires each prompt to start its own line.
    size_t next = odd.find(std::string("\nprintf '\\n\\033[94mTavrinx\\033[0m> %s\\n' '") + stage + "';", at);
    ASSERT_NE(next, std::string::npos) << stage;
    at = next;
  }
  // The "Complete" prompt is the script's last command, followed only by the closing brace.
  EXPECT_TRUE(odd.ends_with("'Complete';\n}"));
}

}  // namespace
}  // namespace containerops
