// `make demo`: the whole road of a connect, told as it happens, in the namespace
// lab of the end-to-end suite. Needs root; leaves nothing behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/strfmt.h"
#include "base/text.h"
#include "e2e/world.h"
#include "support/tempdir.h"

using namespace dorv;
using namespace dorv::e2e;

namespace {

// Prints one line and flushes at once, so each line shows up as soon as it is told, even when
// stdout is a pipe.
void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Numbers a stage of the demo. The leading newline sets each stage apart from the lines of the
// stage before it.
void step(int n, const std::string& text) {
  say(base::Sprintf("\n[%d] %s", n, text));
}

// The gist of a status document.
std::string gist(const base::Json& s) {
  // Anything without a true "connected" reads "not connected". Missing fields fall back to empty
  // text, false or zero, so a partial document still prints.
  if (!s.value("connected", false)) return "not connected";
  const base::Json st = s.value("stats", base::Json::object());
  return base::Sprintf("connected to %q in %s mode (%s rules, core %s, tunnel %s); %d bytes up, %d bytes down so far",
                       s.value("profile_name", ""), s.value("mode", ""), s.value("firewall", ""),
                       s.value("core_running", false) ? "running" : "stopped",
                       s.value("tun_running", false) ? "up" : "not used", st.value("uplink", 0LL),
                       st.value("downlink", 0LL));
}

// Shows a client command as typed at the router's prompt, and what it printed: a
// status document in a line (and then whole, when full), other JSON indented.
bool show(World& w, const std::vector<std::string>& args, bool full = false) {
  // The client runs through World::Dorv inside the router namespace. This line only echoes the
  // command as it would be typed there.
  say("    router# dorv " + base::Join(args, " "));
  Ran r = w.Dorv(args);
  std::string text = base::Trim(r.out + r.err);
  // Picks a form by shape. An object with "connected" and "stats" is a status, shown as its gist,
  // plus the whole document when full is set. An object with a non-empty "samples" array is a
  // traffic report, summed up by its sample count, its interval and the totals of its last sample.
  // Any other object or array is indented, and text that is not JSON prints as it came.
  if (auto j = base::ParseJSON(text); j && j->is_object() && j->contains("connected") && j->contains("stats"))
    text = gist(*j) + (full ? "\n" + base::DumpJSON(*j, 2) : "");
  else if (j && j->is_object() && j->contains("samples") && !(*j)["samples"].empty())
    text = base::Sprintf("%d sample(s), one every %d s; the last: %d bytes up, %d bytes down in all",
                         static_cast<int>((*j)["samples"].size()), j->value("interval_seconds", 0),
                         (*j)["samples"].back().value("uplink", 0LL), (*j)["samples"].back().value("downlink", 0LL));
  else if (j && (j->is_object() || j->is_array()))
    text = base::DumpJSON(*j, 2);
  for (const auto& l : base::Split(text, "\n")) say("      " + l);
  // True only on exit status 0, whatever the command printed.
  return r.status == 0;
}

// Prints the reason and, once a World exists, the daemon's output and recent logs. Returns 1 for
// main to use as its exit status, and takes nullptr before the World is built.
int fail(World* w, const std::string& why) {
  say("\nThe demo stopped: " + why);
  if (w) say(w->DaemonLog());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The capture mode goes into the daemon's settings. It also decides whether step 6 tries the UDP
  // echo.
  const std::string mode = argc > 1 ? argv[1] : "mixed";
  const std::string program = DORV_PROGRAM, support = DORV_SUPPORT_BIN;
  // A non-empty reason (not root, a tool, the tunnel device or a built program absent) stops the
  // demo before anything is built.
  if (auto why = Missing(program, support); !why.empty()) return fail(nullptr, why);

  say("dorv demo: a LAN client, a router running dorvd, and a proxy server on the internet,");
  say("each in a network namespace of this machine. Nothing outside them is touched.");

  // Returning early through fail still tears the lab down, because World's destructor kills the
  // daemon and what is left in the router and then drops the namespaces.
  World w(program, support);
  step(1, "Building the lab");
  if (auto e = w.Up(base::Json{{"mode", mode}})) return fail(&w, e.Message());
  say(base::Sprintf("    lan  %s (the LAN client)", test::Lab::kLanAddr));
  say(base::Sprintf("    rtr  %s on %s, %s on %s (the router, masquerading its LAN)", test::Lab::kRouterLanAddr,
                    test::Lab::kLanDevice, test::Lab::kRouterWanAddr, test::Lab::kWanDevice));
  say(base::Sprintf("    wan  VMess server %s:%d (a real core), web site %s, resolver %s", kServerAddr, kServerPort,
                    kSiteAddr, kResolverAddr));

  step(2, base::Sprintf("Without the proxy, the LAN client fetches http://%s/", kSiteAddr));
  say("    the site sees: " + w.Fetch(kSiteAddr) + "  (the router: traffic goes out directly)");

  step(3, "Starting dorvd in the router, its files under " + w.root());
  if (auto e = w.StartDaemon(Firewall::NFTables)) return fail(&w, e.Message());
  // The snapshot is taken after the daemon starts but before any connect. Step 8 compares against
  // it.
  const std::string before = w.RouterState();
  say("    the daemon answers on 127.0.0.1:8787 inside the router");

  step(4, "Adding the server from its share link");
  if (!show(w, {"import", ShareLink("lab server")})) return fail(&w, "the import failed");
  auto cfg = w.API("GET", "/api/config");
  if (!cfg || (*cfg)["profiles"].empty()) return fail(&w, "no profile after the import");
  // The configuration starts empty, so the first profile is the one just imported.
  const std::string id = (*cfg)["profiles"][0].value("id", "");
  show(w, {"list"});

  step(5, "Connecting (" + mode + " mode)");
  if (!show(w, {"connect", id})) return fail(&w, "the connect failed");

  step(6, base::Sprintf("The LAN client fetches http://%s/ again", kSiteAddr));
  const std::string seen = w.Fetch(kSiteAddr);
  // The site's page is the source address it saw. Equality with the server's address means the
  // fetch left through the proxy.
  say("    the site sees: " + seen +
      (seen == kServerAddr ? "  (the proxy server's address, not the router's)" : "  (NOT the proxy server!)"));
  // Redirect mode leaves UDP alone, so the echo is tried only in the modes that carry it.
  if (mode != "redirect")
    say(base::Sprintf("    a UDP echo at %s:7 sees: %s", kSiteAddr, w.Echo(kSiteAddr, 7).c_str()));
  say(base::Sprintf("    the router answers site.example with %s, asked by way of the core",
                    w.Resolve("site.example").c_str()));
  // Let the counter task take a sample or two of what just went through.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  step(7, "What the router says about it");
  show(w, {"status"}, true);
  show(w, {"traffic"});

  step(8, "Disconnecting");
  show(w, {"disconnect"});
  say("    the site now sees: " + w.Fetch(kSiteAddr));
  const bool same = w.RouterState() == before;
  say(std::string("    the router's rules, policy routing, routes and links are ") +
      (same ? "exactly as before the connect" : "NOT as before the connect"));

  step(9, "Removing the lab");
  w.StopDaemon();
  say("    done.");
  // Exits 0 only when the fetch went through the proxy and the router's state after the disconnect
  // matches the snapshot exactly. The other steps only narrate.
  return seen == kServerAddr && same ? 0 : 1;
}
