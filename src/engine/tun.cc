/*
 * Adapts the capture module's tunnel to the engine's TunController interface by forwarding each
 * call. SystemTun returns a factory that builds a new adapter on every call.
 */
#include "capture/tun.h"

#include <memory>
#include <utility>

#include "engine/engine.h"

namespace dorv::engine {

namespace {

// The engine's tunnel seam over the capture module's tunnel.
class captureTun : public TunController {
 public:
  captureTun(const config::Settings& s, const capture::Env& env, TunScope scope,
             std::function<void(const std::string&)> onLog)
      : t_(s, env, scope == TunScope::UDPOnly ? capture::Scope::UDPOnly : capture::Scope::All) {
    t_.OnLog = std::move(onLog);
  }
  base::Error Start(const std::vector<std::string>& bypass) override { return t_.Start(bypass); }
  void Stop() override { t_.Stop(); }
  bool Running() const override { return t_.Running(); }
  bool CleanStale() override { return t_.CleanStale(); }
  std::string ZoneWarning(const OptionReader& read) override { return t_.ZoneWarning(read); }
  std::vector<std::string> RecentOutput(int n) const override {
    const core::Process* p = t_.process();
    // When the tunnel has no process, the result is an empty list.
    return p ? p->RecentOutput(n) : std::vector<std::string>{};
  }

 private:
  capture::Tun t_;
};

}  // namespace

TunFactory SystemTun() {
  // The log callback is moved into the tunnel's OnLog.
  return [](const config::Settings& s, const capture::Env& env, TunScope scope,
            std::function<void(const std::string&)> onLog) -> std::unique_ptr<TunController> {
    return std::make_unique<captureTun>(s, env, scope, std::move(onLog));
  };
}

}  // namespace dorv::engine
