// The resource endpoints at provider scale, end to end over HTTP on loopback with
// the JSON file store (fsync included): POST /api/profiles/import of 10,000 links
// into a fresh configuration, and a subscription refresh of 10,000 servers against a 10,000-profile
// configuration. The baseline is the store's own load and save of the same
// document, which every change through the API pays once at least.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/mem.h"
#include "base/strfmt.h"
#include "config/filestore.h"
#include "control/api.h"
#include "links/links.h"
#include "links_sample.h"

namespace {

using namespace dorv;

class IdleEngine : public control::EngineView {
 public:
  base::Json Status() override { return base::Json::parse(R"({"connected":false})"); }
  base::Json Env() override { return base::Json::object(); }
  bool ConfigChanged() override { return false; }
  base::Error Connect(const std::string&) override { return {}; }
  base::Error Disconnect() override { return {}; }
  base::Error ReapplyFirewall() override { return {}; }
};

std::string benchDir() {
  const char* d = std::getenv("DORV_BENCH_DIR");
  std::string base = d && *d ? d : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/dorv-resources-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The daemon's API over a JSON file holding 10,000 profiles of subscription s1
// (with pins), and a subscription server on loopback.
struct Fixture {
  std::string dir = benchDir();
  config::FileStore store{dir + "/config.json"};
  std::string seedText, freshText = config::EncodeFile(config::DefaultData());
  httplib::Server subs;
  std::string body;
  int subPort = 0;
  std::jthread subThread;
  std::unique_ptr<control::Server> api;
  std::jthread serving;

  Fixture() {
    config::Data d = config::DefaultData();
    d.Subscriptions = {config::Subscription{"s1", "provider", "", "", 0}};
    auto got = links::ParseMany(bench::MixedLinks(10000, 0));
    int n = 0;
    for (auto& p : got.profiles) {
      p.ID = base::Sprintf("p%08x", n++);
      p.Subscription = "s1";
      p.PinnedCert = std::string(64, 'a');
      d.Profiles.push_back(std::move(p));
    }
    body = bench::MixedLinks(10000, 1);
    subs.Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
      // Not a text type: the test server would spend seconds compressing it.
      res.set_content(body, "application/octet-stream");
    });
    subPort = subs.bind_to_any_port("127.0.0.1");
    subThread = std::jthread([this] { subs.listen_after_bind(); });
    d.Subscriptions[0].URL = base::Sprintf("http://127.0.0.1:%d/sub", subPort);
    seedText = config::EncodeFile(d);
    reset();
    api = std::make_unique<control::Server>(std::make_shared<IdleEngine>(), store,
                                            fault::NewLogRing(100, fault::SyslogOptions{}), 0);
    if (api->Listen()) std::abort();
    serving = std::jthread([this] { (void)api->Serve(); });
  }
  ~Fixture() {
    (void)api->Shutdown(std::chrono::seconds(2));
    serving.join();
    subs.stop();
    subThread.join();
    std::filesystem::remove_all(dir);
  }
  // The 10,000-profile configuration, or a fresh one (imports: 10,000 more
  // profiles of this size would take the file past the store's 8 MiB limit).
  void reset(bool fresh = false) {
    const std::string& text = fresh ? freshText : seedText;
    if (base::WriteFileAtomic(dir + "/config.json", text, 0600, ".seed-")) std::abort();
  }
  int post(const std::string& path, const std::string& body) {
    base::HttpClient c(base::HttpOptions{std::chrono::seconds(60), -1, 0, false, ""});
    base::HttpRequest r;
    r.method = "POST";
    r.url = base::Sprintf("http://127.0.0.1:%d%s", api->Port(), path);
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    auto got = c.Do(r);
    return got ? got->status : -1;
  }
};

Fixture& fixture();

// CPU time of the whole process (server, client and subscription server threads)
// and its page faults so far.
struct Usage {
  double cpuMs = 0, faults = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return Usage{ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_minflt + u.ru_majflt)};
  }
};

// How a request finds the allocator: in a burst of requests (each reuses the memory
// the one before freed) or after the daemon gave its free memory back (a request
// after a pause).
enum class Heap { Burst, Released };

// Runs one timed request per iteration on a fresh copy of the configuration, and
// reports the process's CPU time and page faults per request beside the wall time.
template <class F>
void timed(benchmark::State& st, F request, bool fresh = false, Heap heap = Heap::Burst) {
  Fixture& f = fixture();
  Usage sum;
  for (auto _ : st) {
    st.PauseTiming();
    f.reset(fresh);
    if (heap == Heap::Released) base::ReleaseFreeMemory();
    st.ResumeTiming();
    Usage u0 = Usage::now();
    request(f);
    Usage u1 = Usage::now();
    sum.cpuMs += u1.cpuMs - u0.cpuMs;
    sum.faults += u1.faults - u0.faults;
  }
  auto n = static_cast<double>(st.iterations());
  st.counters["process_cpu_ms"] = sum.cpuMs / n;
  st.counters["page_faults"] = sum.faults / n;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ImportTenThousandLinks(benchmark::State& st, Heap heap) {
  std::string request = base::DumpJSON(base::Json{{"uri", bench::MixedLinks(10000, 7)}});
  timed(
      st,
      [&](Fixture& f) {
        if (int s = f.post("/api/profiles/import", request); s != 201)
          st.SkipWithError(("status " + std::to_string(s)).c_str());
      },
      true, heap);
  st.counters["request_MB"] = static_cast<double>(request.size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_ImportTenThousandLinks, burst, Heap::Burst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportTenThousandLinks, released, Heap::Released)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshTenThousandServers(benchmark::State& st, Heap heap) {
  timed(
      st,
      [&](Fixture& f) {
        if (int s = f.post("/api/subscriptions/s1/refresh", ""); s != 200)
          st.SkipWithError(("status " + std::to_string(s)).c_str());
      },
      false, heap);
  st.counters["body_MB"] = static_cast<double>(fixture().body.size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_RefreshTenThousandServers, burst, Heap::Burst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RefreshTenThousandServers, released, Heap::Released)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one load and one save of the 10,000-profile file through the store.
void BM_BaselineLoadSave(benchmark::State& st, Heap heap) {
  timed(
      st,
      [&](Fixture& f) {
        auto d = f.store.Update([](config::Data&) { return base::Error(); });
        if (!d) st.SkipWithError(d.error().Message().c_str());
      },
      false, heap);
}
BENCHMARK_CAPTURE(BM_BaselineLoadSave, burst, Heap::Burst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BaselineLoadSave, released, Heap::Released)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // DORV_BENCH_NO_RELEASE=1: without handing freed memory back after large loads
  // and saves at all, to show what that costs here.
  if (const char* v = std::getenv("DORV_BENCH_NO_RELEASE"); v && *v == '1') dorv::base::SetMemoryRelease(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
