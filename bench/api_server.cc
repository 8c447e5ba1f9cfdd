// The API server alone, for bench_api while the daemon does not serve the API: the
// real server, routes and file store, with an engine that reports an idle status.
// Usage: api_server PORT DIR; runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <string>

#include "config/filestore.h"
#include "control/api.h"

namespace {

class idleEngine : public dorv::control::EngineView {
 public:
  dorv::base::Json Status() override {
    return dorv::base::Json::parse(
        R"({"connected":false,"mode":"mixed","uptime_seconds":0,"core_running":false,"device":"Linux",)"
        R"("stats":{"uplink":0,"downlink":0,"uplink_rate":0,"downlink_rate":0},"version":"dev","auto_connect":false})");
  }
  dorv::base::Json Env() override { return dorv::base::Json::object(); }
  bool ConfigChanged() override { return false; }
  dorv::base::Error Connect(const std::string&) override { return dorv::base::Error::New("not connected"); }
  dorv::base::Error Disconnect() override { return {}; }
  dorv::base::Error ReapplyFirewall() override { return dorv::base::Error::New("not connected"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  dorv::config::FileStore store(std::string(argv[2]) + "/config.json");
  auto log = dorv::fault::NewLogRing(2000, dorv::fault::SyslogOptions{{}, {}, std::chrono::milliseconds(100)});
  dorv::control::Server srv(std::make_shared<idleEngine>(), store, log, std::atoi(argv[1]));
  if (auto e = srv.Listen()) return 1;
  std::jthread serving([&srv] { (void)srv.Serve(); });
  int sig = 0;
  sigwait(&sigs, &sig);
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
