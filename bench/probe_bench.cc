// What a connect pays to learn the core's features: a full probe (the version
// query and seven feature tests) against the cached answer (the version query
// only), both against the stand-in core. Also the cost of one detection pass
// over a fixture of a typical OpenWrt router.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/runner.h"
#include "capture/env.h"
#include "core/probe.h"
#include "support/fakerunner.h"

namespace {

const std::string kCore = DORV_STANDIN_XRAY;

void BM_ProbeUncached(benchmark::State& state) {
  dorv::base::ExecRunner runner;
  for (auto _ : state) {
    dorv::core::Prober p(runner);  // a fresh cache every time
    auto c = p.Probe(kCore);
    if (!c.Probed) state.SkipWithError("the stand-in core was not probed");
  }
}
BENCHMARK(BM_ProbeUncached)->Unit(benchmark::kMillisecond);

void BM_ProbeCached(benchmark::State& state) {
  dorv::base::ExecRunner runner;
  dorv::core::Prober p(runner);
  p.Probe(kCore);
  for (auto _ : state) benchmark::DoNotOptimize(p.Probe(kCore));
}
BENCHMARK(BM_ProbeCached)->Unit(benchmark::kMillisecond);

void BM_DetectFixture(benchmark::State& state) {
  dorv::test::FakeRunner ubus;
  ubus.OnOutput("ubus -S call network.interface dump",
                R"({"interface":[{"interface":"lan","up":true,"device":"br-lan","l3_device":"br-lan",)"
                R"("ipv4-address":[{"address":"192.168.1.1","mask":24}]},)"
                R"({"interface":"wan","up":true,"device":"eth1","l3_device":"eth1",)"
                R"("ipv4-address":[{"address":"10.0.0.57","mask":24}],)"
                R"("route":[{"target":"0.0.0.0","mask":0,"nexthop":"10.0.0.1"}],"dns-server":["10.0.0.1"]}]})");
  dorv::capture::Sources src;
  src.runner = &ubus;
  src.interfaces = [] { return std::vector<dorv::capture::Interface>{}; };
  src.hasProgram = [](const std::string&) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(dorv::capture::Detect("", "", src));
}
BENCHMARK(BM_DetectFixture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
