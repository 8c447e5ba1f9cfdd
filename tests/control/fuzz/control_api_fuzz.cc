// libFuzzer target: whole HTTP requests (request line, headers, body) handed to the
// API's router and handlers in-process, with the configuration in a JSON file store
// on a temporary directory. Every request gets an answer with a status from 200 to
// 599; an answer that says it is JSON parses as JSON; and whatever the requests do,
// the stored configuration still loads. Endpoints that would reach the network are
// left out or cut off: the ping endpoint is skipped, subscription fetches are
// cancelled, and the certificate fetch and self-test answer with an error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/filestore.h"
#include "control/api.h"

using namespace dorv;

namespace {

class idleEngine : public control::EngineView {
 public:
  base::Json Status() override { return base::Json::object(); }
  base::Json Env() override { return base::Json::object(); }
  bool ConfigChanged() override { return false; }
  base::Error Connect(const std::string&) override { return base::Error::New("not in this run"); }
  base::Error Disconnect() override { return base::Error(); }
  base::Error ReapplyFirewall() override { return base::Error(); }
};

struct World {
  World() {
    const char* shm = "/dev/shm";
    std::string parent = base::PathExists(shm) ? shm : "/tmp";
    std::string tmpl = parent + "/dorv-api-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl.data()) ? tmpl : parent;
    path = dir + "/config.json";
    store = std::make_unique<config::FileStore>(path);
    seed = config::DefaultData();
    config::Profile p;
    p.ID = "p1";
    p.Name = "one";
    p.Proto = "vless";
    p.Address = "192.0.2.1";
    p.Port = 443;
    p.UUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
    p.Network = "tcp";
    p.Security = "tls";
    seed.Profiles = {p};
    server = std::make_unique<control::Server>(std::make_shared<idleEngine>(), *store,
                                               fault::NewLogRing(200,
                                                                 [] {
                                                                   fault::SyslogOptions o;
                                                                   o.paths.clear();
                                                                   return o;
                                                                 }()),
                                               0);
    server->Diag().fetchCert = [](std::string_view, int, std::string_view, std::chrono::milliseconds) {
      return base::Result<diag::Result>(base::Error::New("no fetches in this run"));
    };
    server->Diag().selfTest = [](const diag::Request&) { return diag::Report{}; };
    server->Res().Stop();
    server->routes(router);
  }
  ~World() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir, path;
  std::unique_ptr<config::FileStore> store;
  config::Data seed;
  std::unique_ptr<control::Server> server;
  control::Router router;
};

// "METHOD TARGET ..." line, header lines, an empty line, the body.
bool parse(std::string_view in, control::RequestHead& r) {
  auto eol = in.find('\n');
  if (eol == std::string_view::npos) return false;
  auto first = base::Fields(base::TrimView(in.substr(0, eol)));
  if (first.size() < 2) return false;
  r.method = first[0];
  r.target = first[1];
  in.remove_prefix(eol + 1);
  for (;;) {
    eol = in.find('\n');
    std::string_view line = base::TrimView(in.substr(0, eol));
    in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(base::TrimView(line.substr(0, colon))),
                           std::string(base::TrimView(line.substr(colon + 1))));
  }
  r.body = std::string(in);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  control::RequestHead raw;
  if (!parse(std::string_view(reinterpret_cast<const char*>(data), size), raw)) return 0;
  control::Request req(std::move(raw));
  if (base::HasSuffix(req.Path(), "/ping")) return 0;  // dials the profile's server
  if (w.store->Save(w.seed)) __builtin_trap();
  control::Response res;
  w.router.Serve(req, res);
  if (res.Status() < 200 || res.Status() > 599) __builtin_trap();
  if (base::HasPrefix(res.Header("Content-Type"), "application/json") && !base::Json::accept(res.Body()))
    __builtin_trap();
  if (!w.store->Load().ok()) __builtin_trap();
  return 0;
}
