// Building and rendering the core configuration of a large group: 200 members
// (mixed protocols and transports) and 200 rules. Target: under 5 ms for both.
#include <benchmark/benchmark.h>

#include "base/strfmt.h"
#include "core/builder.h"

namespace {

using namespace dorv;

// Builds one group of 200 profiles. Protocol cycles through 4 values by i % 4 and transport
// through 6 by i % 6, so 12 protocol and transport pairs repeat. For example, i = 5 gives vmess
// over xhttp. Odd indices use tls.
core::BuildInput bigGroup() {
  const char* protos[] = {"vless", "vmess", "trojan", "shadowsocks"};
  const char* networks[] = {"tcp", "ws", "grpc", "kcp", "h2", "xhttp"};
  core::BuildInput in;
  in.Settings = config::DefaultSettings();
  in.Settings->Normalize();
  config::Group g;
  g.ID = "g1";
  g.Name = "Big";
  g.Strategy = "leastPing";
  for (int i = 0; i < 200; ++i) {
    config::Profile p;
    // Zero-padded hex of the index keeps every ID distinct, for example i = 10 gives "p0000000a".
    // Each ID is also appended to the group's member list in the same order.
    p.ID = base::Sprintf("p%08x", i);
    p.Name = base::Sprintf("Server %d", i);
    p.Proto = protos[i % 4];
    p.Address = base::Sprintf("server%d.example.net", i);
    p.Port = 443;
    p.UUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
    p.Password = "secret";
    p.Method = "aes-128-gcm";
    p.Network = networks[i % 6];
    p.Security = i % 2 ? "tls" : "none";
    p.SNI = p.Address;
    p.Path = "/path";
    p.Host = p.Address;
    g.Members.push_back(p.ID);
    in.Members.push_back(p);
  }
  // Normalize runs only after every member ID has been added.
  g.Normalize();
  in.Group = g;
  for (int i = 0; i < 200; ++i) {
    config::Rule r;
    r.ID = base::Sprintf("r%08x", i);
    r.Enabled = true;
    // Actions rotate by i % 3. For example, i = 4 is proxy and i = 5 is block.
    r.Action = i % 3 == 0 ? "direct" : (i % 3 == 1 ? "proxy" : "block");
    r.Domains = {base::Sprintf("site%d.example", i), base::Sprintf("full:www.site%d.example", i)};
    r.IPs = {base::Sprintf("10.%d.0.0/16", i)};
    r.Port = "443,8000-9000";
    in.Rules.push_back(r);
  }
  in.Bypass = {"192.168.1.0/24"};
  in.Resolvers = {"192.168.1.1", "10.0.0.1"};
  in.Geodata = false;
  return in;
}

void BM_BuildAndRender(benchmark::State& state) {
  // The input is built once, outside the timed loop, so only Build and Render are measured.
  const core::BuildInput in = bigGroup();
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = core::Build(in);
    // A failed build ends the benchmark with its message rather than timing the error path.
    if (!c.ok()) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    std::string text = core::Render(*c);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reports the size of the last rendered document.
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndRender)->Unit(benchmark::kMillisecond);

// Baseline: the build alone, without rendering.
void BM_BuildOnly(benchmark::State& state) {
  const core::BuildInput in = bigGroup();
  for (auto _ : state) benchmark::DoNotOptimize(core::Build(in));
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_ToJSONOnly(benchmark::State& state) {
  // Builds once, so only ToJSON is timed.
  auto c = core::Build(bigGroup());
  for (auto _ : state) benchmark::DoNotOptimize(core::ToJSON(*c));
}
BENCHMARK(BM_ToJSONOnly)->Unit(benchmark::kMillisecond);
}  // namespace
