// Shared by the API tests: the engine as the API sees it, with answers the test
// sets, and one request over real HTTP with its answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "control/api.h"

namespace dorv::control {

class FakeEngine : public EngineView {
 public:
  std::mutex mu;
  base::Json status = base::Json::parse(R"({"connected":false,"mode":"mixed","uptime_seconds":0,"core_running":false,
      "stats":{"uplink":0,"downlink":0},"auto_connect":false})");
  base::Json env = base::Json::parse(R"({"lan_devices":["br-lan"],"wan_device":"eth0"})");
  bool changed = false;
  base::Error connectErr, disconnectErr, reapplyErr;
  std::vector<std::string> targets;
  int disconnects = 0, reapplies = 0;

  base::Json Status() override {
    std::lock_guard l(mu);
    return status;
  }
  base::Json Env() override { return env; }
  bool ConfigChanged() override { return changed; }
  base::Error Connect(const std::string& t) override {
    std::lock_guard l(mu);
    targets.push_back(t);
    return connectErr;
  }
  base::Error Disconnect() override {
    ++disconnects;
    return disconnectErr;
  }
  base::Error ReapplyFirewall() override {
    ++reapplies;
    return reapplyErr;
  }
};

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  base::Json json;  // the body parsed, when it is JSON
};

// One request to the API on 127.0.0.1:port; a JSON body is sent as such.
inline Answer callAPI(int port, const std::string& method, const std::string& path, const std::string& body = "",
                      bool withBody = false) {
  // Generous: the UCI store under the sanitizers runs a program per change.
  base::HttpClient c(base::HttpOptions{std::chrono::seconds(120), -1, 0, false, ""});
  base::HttpRequest r;
  r.method = method;
  r.url = base::Sprintf("http://127.0.0.1:%d%s", port, path);
  r.body = body;
  if (!body.empty() || withBody) r.headers.emplace_back("Content-Type", "application/json");
  auto got = c.Do(r);
  Answer a;
  if (!got) {
    ADD_FAILURE() << method << " " << path << ": " << got.error().Message();
    return a;
  }
  a.status = got->status;
  a.contentType = got->Header("Content-Type");
  a.body = got->body;
  if (base::HasPrefix(a.contentType, "application/json")) {
    EXPECT_TRUE(base::HasSuffix(a.body, "}\n") || base::HasSuffix(a.body, "]\n") || a.body == "null\n") << a.body;
    a.json = base::Json::parse(a.body, nullptr, false);
  }
  return a;
}

// An API server on a free loopback port over a store, with a fake engine.
struct ServedAPI {
  std::shared_ptr<fault::LogRing> log =
      fault::NewLogRing(100, fault::SyslogOptions{{}, {}, std::chrono::milliseconds(100)});
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> srv;
  std::jthread serving;

  explicit ServedAPI(config::Backend& store) : srv(std::make_unique<Server>(engine, store, log, 0)) {}
  void Start() {
    EXPECT_FALSE(srv->Listen());
    serving = std::jthread([this] { (void)srv->Serve(); });
  }
  ~ServedAPI() {
    if (!serving.joinable()) return;
    (void)srv->Shutdown(std::chrono::seconds(2));
    serving.join();
  }
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callAPI(srv->Port(), method, path, body);
  }
};

}  // namespace dorv::control
