// The update endpoints over the update service.
#include "control/api.h"
#include "update/service.h"

namespace dorv::control {

void AttachUpdates(Extensions& x, std::shared_ptr<update::Service> svc) {
  x.getUpdate = [svc](Request&, Response& res) { writeJSON(res, 200, svc->Update()); };
  x.checkUpdate = [svc](Request&, Response& res) {
    // A failed check is reported inside the state, so the answer is always 200.
    writeJSON(res, 200, svc->CheckUpdate(update::Context{}.WithTimeout(update::kCheckLimit)));
  };
  x.installUpdate = [svc](Request&, Response& res) {
    if (base::Error e = svc->InstallUpdate()) return writeError(res, 400, e);
    writeJSON(res, 202,
              object({{"installing", true},
                      {"log", svc->LogPath()},
                      {"note",
                       "the service restarts as part of this; the interface will lose contact with it for a few "
                       "seconds"}}));
  };
  x.updateMark = [svc] {
    update::UpdateInfo u = svc->Update();
    return std::pair<bool, std::string>{u.Available, u.Available ? u.Latest : std::string()};
  };
}

}  // namespace dorv::control
