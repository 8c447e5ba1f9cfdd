// Share-link parsing throughput and the subscription merge at provider scale,
// each next to a baseline that does only the unavoidable work (splitting lines,
// building and moving the profiles) so the ratio shows what reading costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "links/links.h"
#include "links/subscription.h"
#include "links_sample.h"

namespace {

using dorv::config::Profile;

void BM_ParseMany(benchmark::State& st) {
  std::string text = dorv::bench::MixedLinks(10000);
  for (auto _ : st) {
    auto r = dorv::links::ParseMany(text);
    if (r.profiles.size() != 10000) st.SkipWithError("not every link parsed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_ParseMany)->Unit(benchmark::kMillisecond);

// Baseline: walk the same lines and fill the same number of profiles with the
// line as address, without reading the links.
void BM_ParseManyBaseline(benchmark::State& st) {
  std::string text = dorv::bench::MixedLinks(10000);
  for (auto _ : st) {
    std::vector<Profile> out;
    dorv::links::ForEachLinkLine(text, [&](std::string_view line) {
      Profile p;
      p.Address = line.substr(0, 40);
      out.push_back(std::move(p));
    });
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_ParseManyBaseline)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64Body(benchmark::State& st) {
  std::string body = dorv::base::Base64Encode(dorv::bench::MixedLinks(10000));
  for (auto _ : st) {
    dorv::links::Result r;
    auto e = dorv::links::Decode(body, r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_DecodeBase64Body)->Unit(benchmark::kMillisecond);

struct MergeInput {
  std::vector<Profile> doc, fresh;
};

// 10,000 stored profiles of the subscription (plus 100 others) and 10,000 fresh
// ones: 9,000 unchanged servers (names changed), 1,000 new, in another order.
MergeInput mergeInput() {
  MergeInput in;
  auto parsed = dorv::links::ParseMany(dorv::bench::MixedLinks(11000));
  for (int i = 0; i < 100; ++i) {
    Profile p = parsed.profiles[static_cast<size_t>(i)];
    p.ID = "m" + std::to_string(i);
    in.doc.push_back(p);
  }
  for (int i = 0; i < 10000; ++i) {
    Profile p = parsed.profiles[static_cast<size_t>(i)];
    p.ID = "p" + std::to_string(i);
    p.Subscription = "s1";
    p.PinnedCert = "ab";
    in.doc.push_back(p);
  }
  for (int i = 10999; i >= 1000; --i) {
    Profile p = parsed.profiles[static_cast<size_t>(i)];
    p.Name += " (renamed)";
    in.fresh.push_back(p);
  }
  return in;
}

void BM_MergeSubscription(benchmark::State& st) {
  MergeInput in = mergeInput();
  for (auto _ : st) {
    st.PauseTiming();  // the caller hands over the freshly decoded list
    std::vector<Profile> fresh = in.fresh;
    st.ResumeTiming();
    auto out = dorv::links::MergeSubscription(in.doc, std::move(fresh), "s1", [] { return dorv::config::NewID("p"); });
    if (out.size() != 10100) st.SkipWithError("wrong merge size");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MergeSubscription)->Unit(benchmark::kMillisecond);

// Baseline: building the result list (the other profiles copied, the fresh ones
// moved in), nothing else.
void BM_MergeBaseline(benchmark::State& st) {
  MergeInput in = mergeInput();
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<Profile> fresh = in.fresh;
    st.ResumeTiming();
    std::vector<Profile> out;
    out.reserve(in.doc.size());
    for (size_t i = 0; i < 100; ++i) out.push_back(in.doc[i]);
    for (auto& p : fresh) out.push_back(std::move(p));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MergeBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
