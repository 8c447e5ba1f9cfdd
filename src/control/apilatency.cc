#include "base/text.h"
#include "control/api.h"
#include "control/latency.h"
#include "fault/step.h"

namespace dorv::control {

LatencyEndpoints LatencyHandlers(config::Backend& store, std::shared_ptr<engine::LatencyTest> test) {
  LatencyEndpoints h;
  h.run = [&store, test](Request& req, Response& res) {
    auto d = store.Load();
    if (!d) return writeError(res, 500, d.error());
    engine::LatencyRequest lr;
    lr.Data = std::move(*d);
    lr.Probe = base::Trim(req.Query("probe"));
    auto rep = test->Run(lr);
    if (!rep) {
      // Busy is a conflict with the run under way; anything else is the request's.
      const auto* se = base::As<fault::stepError>(rep.error());
      int status = se && se->code == "latency.busy" ? 409 : 400;
      return writeJSON(res, status, engine::FailureOf(rep.error()));
    }
    writeJSON(res, 200, *rep);
  };
  h.last = [test](Request&, Response& res) {
    auto last = test->Last();
    auto progress = test->Progress();
    base::Json out =
        object({{"last", last ? base::ToJSON(*last) : base::Json(nullptr)}, {"running", progress.has_value()}});
    // The run under way, as far as it got, for a page that shows figures as they come.
    if (progress) out["progress"] = base::ToJSON(*progress);
    writeJSON(res, 200, out);
  };
  return h;
}

}  // namespace dorv::control
