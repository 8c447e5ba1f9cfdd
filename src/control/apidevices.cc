/*
 * Serves the LAN device list from the stored settings. Each handler decodes and checks the request
 * first, then makes its change inside a single store Update through changeDevices, which turns a
 * refusal from the change into its own status and a failure of the store into 500. Ids for new
 * devices are drawn inside that Update, so they are checked against the list as stored at that
 * moment. Every successful write is answered through pending, so a change made while connected is
 * flagged with reconnect_required.
 */
#include "control/apidevices.h"

#include <algorithm>

#include "base/strfmt.h"
#include "control/api.h"

namespace dorv::control {

using base::Error;
using base::Errorf;
using base::Json;
using config::Device;

namespace {

// A failure of the store, or a refusal with a status of its own.
struct Outcome {
  // A status of 0 means done. A nonzero status goes with err as a refusal.
  int status = 0;  // 0: done
  Error err;
};

// Runs change on the stored devices in one Update; a refusal it returns is answered
// with its status, a failure of the store with 500.
template <class F>
bool changeDevices(config::Backend& store, Response& res, F change, std::vector<Device>* saved = nullptr) {
  Outcome out;
  auto r = store.Update([&](config::Data& d) {
    out = change(d.Settings);
    return out.err;
  });
  if (!r) {
    // If Update fails without the change setting a status, for example when the store itself
    // fails, the answer is 500.
    writeError(res, out.status ? out.status : 500, r.error());
    return false;
  }
  // saved receives the devices exactly as stored.
  if (saved) saved->assign(r->Settings.Devices.begin(), r->Settings.Devices.end());
  return true;
}

void defaultPolicy(Device& d) {
  if (d.Policy.empty()) d.Policy = config::DevicePolicy::Default;
}

// A new device id that no device of the list has.
std::string newDeviceID(const std::vector<Device>& list) {
  std::string id = config::NewID("d");
  auto taken = [&list](const std::string& v) {
    return std::any_of(list.begin(), list.end(), [&v](const Device& d) { return d.ID == v; });
  };
  // After 16 redraws the last id is kept as it is.
  for (int tries = 0; tries < 16 && taken(id); ++tries) id = config::NewID("d");
  return id;
}

Error checkDefault(const std::string& v) {
  // An empty device_default is accepted.
  if (v.empty() || v == config::DevicePolicy::Direct || v == config::DevicePolicy::Proxy) return {};
  return Errorf("device_default must be direct or proxy, not %q", v);
}

// An id a client chose must be one every store can hold and every path can name.
bool plainID(std::string_view id) {
  // An id is 1 to 64 ASCII letters, digits or underscores.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Json listJSON(const std::vector<Device>& list) {
  Json a = Json::array();
  for (const auto& d : list) a.push_back(base::ToJSON(d));
  return a;
}

Device* findDevice(std::vector<Device>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&id](const Device& d) { return d.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

Error PrepareDevices(config::Settings& s) {
  // Empty policies are filled in before CheckDevices runs, and ids are given only after it passes.
  if (Error e = checkDefault(s.DeviceDefault)) return e;
  for (auto& d : s.Devices) defaultPolicy(d);
  if (Error e = config::CheckDevices(s.Devices)) return e;
  for (auto& d : s.Devices)
    if (d.ID.empty()) d.ID = newDeviceID(s.Devices);
  return {};
}

void DeviceRoutes(Router& r, EngineView& engine, config::Backend& store) {
  r.Handle("GET", "/api/devices", [&store](Request&, Response& res) {
    auto d = store.Load();
    if (!d) return writeError(res, 500, d.error());
    writeJSON(res, 200, listJSON(d->Settings.Devices));
  });

  r.Handle("POST", "/api/devices", [&engine, &store](Request& req, Response& res) {
    Device dev;
    if (Error e = decodeJSON(req, dev)) return writeError(res, 400, e);
    // Any id the client sends is discarded. The id is drawn inside Update.
    dev.ID.clear();
    defaultPolicy(dev);
    if (Error e = dev.Validate()) return writeError(res, 400, e);
    if (!changeDevices(store, res, [&dev](config::Settings& s) {
          dev.ID = newDeviceID(s.Devices);
          s.Devices.push_back(dev);
          if (Error e = config::CheckDevices(s.Devices)) return Outcome{400, e};
          return Outcome{};
        }))
      return;
    writeJSON(res, 201, pending(engine, base::ToJSON(dev)));
  });

  r.Handle("PUT", "/api/devices/{id}", [&engine, &store](Request& req, Response& res) {
    Device dev;
    if (Error e = decodeJSON(req, dev)) return writeError(res, 400, e);
    // The id in the path overrides the one in the body.
    dev.ID = req.PathValue("id");
    defaultPolicy(dev);
    if (Error e = dev.Validate()) return writeError(res, 400, e);
    if (!changeDevices(store, res, [&dev](config::Settings& s) {
          Device* cur = findDevice(s.Devices, dev.ID);
          if (!cur) return Outcome{404, Errorf("no device with id %q", dev.ID)};
          *cur = dev;
          if (Error e = config::CheckDevices(s.Devices)) return Outcome{400, e};
          return Outcome{};
        }))
      return;
    writeJSON(res, 200, pending(engine, base::ToJSON(dev)));
  });

  // The whole list in its new order; devices sent without an id get one.
  r.Handle("PUT", "/api/devices", [&engine, &store](Request& req, Response& res) {
    base::List<Device> list;
    if (Error e = decodeJSON(req, [&list](const Json& j) {
          return base::jsondetail::Codec<base::List<Device>>::dec(j, list, base::DecodeMode::Lenient, "");
        }))
      return writeError(res, 400, e);
    for (auto& d : list) {
      defaultPolicy(d);
      if (Error e = d.Validate()) return writeError(res, 400, e);
    }
    std::vector<Device> saved;
    if (!changeDevices(
            store, res,
            [&list](config::Settings& s) {
              // Client ids are checked inside Update. An id longer than 80 characters is cut in
              // the message and followed by "...".
              for (const auto& d : list)
                if (!d.ID.empty() && !plainID(d.ID))
                  return Outcome{400, Errorf("device id %q cannot be used: an id is up to 64 letters, digits or _",
                                             d.ID.size() > 80 ? d.ID.substr(0, 80) + "..." : d.ID)};
              s.Devices = list;
              // PrepareDevices gives ids to devices sent without one and checks the whole list.
              if (Error e = PrepareDevices(s)) return Outcome{400, e};
              return Outcome{};
            },
            &saved))
      return;
    // The answer comes from the saved list, so it shows the newly given ids.
    writeJSON(res, 200, pending(engine, listJSON(saved)));
  });

  r.Handle("DELETE", "/api/devices/{id}", [&engine, &store](Request& req, Response& res) {
    std::string id = req.PathValue("id");
    if (!changeDevices(store, res, [&id](config::Settings& s) {
          // An unknown id removes nothing, yet the store is still written and the answer is still
          // 200.
          std::erase_if(s.Devices, [&id](const Device& d) { return d.ID == id; });
          return Outcome{};
        }))
      return;
    writeJSON(res, 200, pending(engine, object({{"deleted", id}})));
  });
}

}  // namespace dorv::control
