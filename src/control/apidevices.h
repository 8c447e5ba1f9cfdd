// The LAN devices with a capture policy of their own: listed, added, changed and
// removed one at a time, or replaced as a whole list. They are part of the
// settings, so a change shows up as "reconnect_required" while connected.
#pragma once

#include "base/error.h"
#include "config/backend.h"
#include "config/model.h"
#include "control/http.h"

namespace dorv::control {

class EngineView;

// Registers GET, POST and PUT /api/devices and PUT and DELETE /api/devices/{id}.
void DeviceRoutes(Router& r, EngineView& engine, config::Backend& store);

// Readies the devices of settings about to be stored: an empty policy becomes
// "default", a device without an id gets a new "d" id, and the list and
// device_default are checked. The first problem, or none.
base::Error PrepareDevices(config::Settings& s);

}  // namespace dorv::control
