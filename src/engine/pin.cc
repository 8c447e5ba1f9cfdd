/*
 * The certificate check that follows a failed data check. inspectPin fetches what a TLS profile's
 * server presents now and compares it with the stored pin; describe and pinOutcomeFor turn that
 * look into detail text for the failure and say whether the profile lets the change be taken
 * without a person. When it may, Engine::acceptNewPin writes the presented pin into the stored
 * document and into the caller's copy, and logs a warning. The usual order is inspectPin, then
 * pinOutcomeFor, then acceptNewPin with the same look.
 */
#include "engine/pin.h"

#include <ctime>

#include "base/strfmt.h"
#include "engine/engine.h"

namespace dorv::engine {

using base::Error;

std::optional<pinLook> inspectPin(const config::Profile* profile, std::chrono::milliseconds limit,
                                  const CertFetcher& fetch) {
  // With no profile, no stored pin, security other than "tls" or no fetcher there is nothing to
  // compare; a failed fetch also yields no look, so the caller keeps its ordinary failure text.
  if (!profile || profile->PinnedCert.empty() || profile->Security != "tls" || !fetch) return std::nullopt;
  auto found = fetch(profile->Address, profile->Port, profile->SNI, limit);
  if (!found) return std::nullopt;
  pinLook look;
  // A pin stored with colons or in capitals is the same pin as the fetched form.
  const std::string stored = profile->PinnedCertHex().empty() ? profile->PinnedCert : profile->PinnedCertHex();
  look.Changed = found->Pin != stored;
  look.Previous = profile->PinnedCert;
  look.Found = *found;
  look.Nature = found->Describe(std::time(nullptr));
  return look;
}

std::string describe(const std::optional<pinLook>& look) {
  if (!look) return "";
  if (!look->Changed)
    return "the certificate this server is presenting is the one pinned, so the pin is not what is wrong here.";
  // Previous is shown as stored, with any colons or capitals, not in the normalised form used for
  // the comparison.
  std::string out =
      "the certificate changed.\n  pinned:    " + look->Previous + "\n" + "  presented: " + look->Found.Pin + "\n";
  for (size_t i = 0; i < look->Found.Chain.size(); ++i) {
    const auto& c = look->Found.Chain[i];
    out += (i == 0 ? "  leaf: " : "  ca:   ") + c.Subject + "\n";
    out += "        issued by " + c.Issuer + "\n";
    out += "        valid " + c.NotBefore + " to " + c.NotAfter + "\n";
  }
  if (!look->Nature.Note.empty()) out += "\n" + look->Nature.Note;
  return out;
}

std::pair<std::string, bool> pinOutcomeFor(const config::Profile& profile, const std::optional<pinLook>& look) {
  if (!look) return {"", false};
  return {describe(look), look->Changed && profile.CanAutoPin()};
}

std::string shortPin(const std::string& pin) {
  // The cut counts bytes: a 64-character hex pin keeps its first 16 characters followed by "…",
  // while a pin of 16 or fewer is returned whole.
  return pin.size() > 16 ? pin.substr(0, 16) + "…" : pin;
}

Error Engine::acceptNewPin(config::Profile& profile, const pinLook& look) {
  // An unchanged pin needs no save and counts as success.
  if (!look.Changed) return Error();
  const std::string id = profile.ID;
  const std::string pin = look.Found.Pin;
  // The stored profile is found again by ID inside the update. A profile deleted in the meantime
  // fails with "is gone" instead of being written back.
  auto saved = deps_.store->Update([&](config::Data& d) {
    for (auto& p : d.Profiles)
      if (p.ID == id) {
        p.PinnedCert = pin;
        return Error();
      }
    return base::Errorf("profile %q is gone", id);
  });
  if (!saved) return saved.error();
  // The caller's copy changes only after the store saved, so a failed save leaves both with the
  // old pin.
  profile.PinnedCert = pin;
  const std::string issuer = look.Found.Chain.empty() ? "" : look.Found.Chain.front().Issuer;
  log_->Step(fault::kStepCore)
      .Warnf(
          "%s presented a different certificate and it was accepted without being checked, because this profile is "
          "set to accept changes: %s → %s, issued by %s. This profile does not authenticate its server",
          profile.Label(), shortPin(look.Previous), shortPin(pin), issuer);
  return Error();
}

}  // namespace dorv::engine
