// What ships: the default UCI file reads as the default settings without a warning,
// the procd init script registers the command line, respawn values and reload
// behaviour it should, `make install` lays down exactly its files, and the systemd
// unit passes systemd's own check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "base/runner.h"
#include "config/model.h"
#include "config/uci.h"
#include "config/ucistore.h"
#include "support/tempdir.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;

base::Result<base::ExecResult> sh(const std::string& script) {
  base::ExecRequest req;
  req.program = "sh";
  req.args = {"-c", script};
  auto r = base::DefaultRunner().Exec(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (r) {
    EXPECT_EQ(r->status, 0) << r->combined;
  }
  return r;
}

std::string packaging(const std::string& rel) {
  return std::string(DORV_PACKAGING_DIR) + "/" + rel;
}

TEST(Packaging, DefaultUCIFileIsTheDefaultSettings) {
  auto pkg = config::Parse("dorv", test::ReadText(packaging("openwrt/files/dorv.config")));
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_TRUE(config::PackageWarnings(*pkg).empty());
  auto got = config::FromPackage(*pkg);
  EXPECT_TRUE(got.Warnings.empty());
  auto want = config::DefaultData();
  EXPECT_EQ(base::DumpJSON(base::ToJSON(got.Settings)), base::DumpJSON(base::ToJSON(want.Settings)));
  EXPECT_TRUE(got.Profiles.empty());
}

// Runs the init script's functions under a stand-in of procd's shell helpers that
// records each call, one line per call.
std::string runInit(const std::string& fn) {
  test::TempDir dir;
  test::WriteText(dir / "procd.sh", R"(
procd_open_instance() { echo "open_instance $*"; }
procd_close_instance() { echo "close_instance"; }
procd_set_param() { echo "set_param $*"; }
procd_add_reload_trigger() { echo "reload_trigger $*"; }
procd_send_signal() { echo "send_signal $*"; }
)");
  std::string script = ". " + dir / "procd.sh" + "\n. " + packaging("openwrt/files/dorv.init") + "\n" + fn + "\n";
  auto r = sh(script);
  return r ? r->out : "";
}

TEST(Packaging, ProcdInitScript) {
  EXPECT_EQ(runInit("start_service"),
            "open_instance \n"
            "set_param command /usr/sbin/dorvd\n"
            "set_param respawn 3600 5 5\n"
            "set_param stdout 0\n"
            "set_param stderr 1\n"
            "set_param file /etc/config/dorv\n"
            "set_param limits core=0\n"
            "close_instance\n");
  EXPECT_EQ(runInit("service_triggers"), "reload_trigger dorv\n");
  EXPECT_EQ(runInit("reload_service"), "send_signal dorv * HUP\n");
  EXPECT_EQ(runInit("echo $USE_PROCD $START $STOP"), "1 95 10\n");
}

TEST(Packaging, InstallLaysDownExactlyItsFiles) {
  test::TempDir dest;
  ASSERT_TRUE(sh("DESTDIR='" + dest.path() + "' cmake --install '" DORV_BUILD_DIR "' >/dev/null"));

  std::string bin = std::string(DORV_INSTALL_BINDIR_FULL), prefix = DORV_INSTALL_PREFIX;
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dest.path()))
    if (!e.is_directory() || e.is_symlink()) got.insert(e.path().string().substr(dest.path().size()));
  std::set<std::string> want{bin + "/dorv", bin + "/dorvd", "/etc/config/dorv", "/etc/init.d/dorv",
                             prefix + "/lib/systemd/system/dorv.service"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(fs::read_symlink(dest.path() + bin + "/dorvd"), "dorv");
  struct stat st;
  ASSERT_EQ(stat((dest.path() + "/etc/init.d/dorv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dest.path() + "/etc/config/dorv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Packaging, SystemdUnitVerifies) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit names the installed program: check a copy that names the built one.
  test::TempDir dir;
  std::string unit = test::ReadText(DORV_SERVICE_FILE);
  std::string installed = std::string(DORV_INSTALL_BINDIR_FULL) + "/dorvd";
  unit.replace(unit.find(installed), installed.size(), std::string(DORV_BUILD_DIR) + "/src/app/dorvd");
  test::WriteText(dir / "dorv.service", unit);
  auto r = sh("systemd-analyze verify '" + dir / "dorv.service" + "' 2>&1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

}  // namespace
}  // namespace dorv
