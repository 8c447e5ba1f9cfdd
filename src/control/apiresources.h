// The configuration resource endpoints: settings, profiles (with share-link import),
// rules, groups and subscriptions, each changed one at a time through the store's
// Update.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/backend.h"
#include "control/http.h"
#include "fault/log.h"

namespace dorv::control {

class EngineView;

// What the endpoints take from their surroundings, replaceable by tests.
struct ResourceOptions {
  std::function<bool()> assetsAvailable;         // default: the core's geo data files are installed
  std::function<std::string()> now;              // default: the local time in RFC 3339 form
  std::chrono::milliseconds fetchLimit{30000};   // one subscription fetch, everything included
  std::string userAgent = "dorv/1.0 (OpenWrt)";  // sent with subscription fetches
};

// The shortest derived key a stored portal password hash may carry.
inline constexpr std::size_t kMinPasswordKeyBytes = 16;

class Resources {
 public:
  Resources(EngineView& engine, config::Backend& store, fault::LogRing& log);

  // Registers the resource routes on the router.
  void routes(Router& r);
  ResourceOptions& Options() { return opts_; }
  // Cancels subscription fetches in progress and any that start later (shutdown).
  void Stop() { stop_.request_stop(); }

 private:
  void putSettings(Request& req, Response& res);
  void listProfiles(Request& req, Response& res);
  void createProfile(Request& req, Response& res);
  void importProfiles(Request& req, Response& res);
  void updateProfile(Request& req, Response& res);
  void deleteProfile(Request& req, Response& res);
  void listRules(Request& req, Response& res);
  void createRule(Request& req, Response& res);
  void updateRule(Request& req, Response& res);
  void replaceRules(Request& req, Response& res);
  void moveRule(Request& req, Response& res);
  void deleteRule(Request& req, Response& res);
  void listGroups(Request& req, Response& res);
  void createGroup(Request& req, Response& res);
  void updateGroup(Request& req, Response& res);
  void deleteGroup(Request& req, Response& res);
  void listSubscriptions(Request& req, Response& res);
  void createSubscription(Request& req, Response& res);
  void refreshSubscription(Request& req, Response& res);
  void deleteSubscription(Request& req, Response& res);

  struct Fetched;
  // Fetches and decodes a subscription's address.
  base::Error fetch(const std::string& url, Fetched& out);
  // Fetches a stored subscription again and merges what it gives; the answer text.
  base::Result<std::string> refresh(const std::string& id);

  EngineView& engine_;
  config::Backend& store_;
  fault::LogRing& log_;
  ResourceOptions opts_;
  std::stop_source stop_;
};

}  // namespace dorv::control
