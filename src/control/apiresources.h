// The configuration resource endpoints: settings, profiles (with share-link import),
// rules, groups and subscriptions, each changed one at a time through the store's
// Update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// How the last refresh of a subscription since start-up went: when it was tried, and
// why it failed ("" when it succeeded). Kept in memory: a failed refresh leaves the
// stored configuration as it was.
struct RefreshStatus {
  std::string at;     // RFC 3339; "" when none was tried
  std::string error;  // "" after a success
};

// What one refresh of a stored subscription gave.
struct Refreshed {
  std::string name;        // the subscription's name
  int count = 0;           // servers fetched
  bool reconnect = false;  // the running connection no longer matches what is stored
  std::string answer;      // the API's answer
};

class Resources {
 public:
  Resources(EngineView& engine, config::Backend& store, fault::LogRing& log);

  // Registers the resource routes on the router.
  void routes(Router& r);
  ResourceOptions& Options() { return opts_; }
  // Cancels subscription fetches in progress and any that start later (shutdown).
  void Stop() { stop_.request_stop(); }

  // Fetches a stored subscription again, with its own user agent and headers, merges
  // what it gives, and notes when this was tried and how it went. beforeMerge, when
  // given, runs after the fetch and may refuse the merge (false: stopped). An empty
  // stop token means the endpoints' own.
  base::Result<Refreshed> Refresh(const std::string& id, std::stop_token stop = {},
                                  const std::function<bool()>& beforeMerge = {});
  // The mark a background refresh leaves when it changed what the running connection
  // was made from; the status shows reconnect_required while the engine agrees.
  RefreshStatus LastRefresh(const std::string& id) const;
  void FlagReconnect() { reconnectMark_.fetch_add(1); }
  // The mark (0: none), and its removal when no newer one was left meanwhile.
  std::uint64_t ReconnectMark() const { return reconnectMark_.load(); }
  void ClearReconnectMark(std::uint64_t seen) { reconnectMark_.compare_exchange_strong(seen, 0); }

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
  void updateSubscription(Request& req, Response& res);
  void deleteSubscription(Request& req, Response& res);

  struct Fetched;
  // Fetches and decodes a subscription's address with its user agent and headers.
  base::Error fetch(const config::Subscription& sub, Fetched& out, std::stop_token stop = {});

  EngineView& engine_;
  config::Backend& store_;
  fault::LogRing& log_;
  ResourceOptions opts_;
  std::stop_source stop_;
  std::atomic<std::uint64_t> reconnectMark_{0};
  mutable std::mutex statusMu_;
  std::map<std::string, RefreshStatus> status_;  // guarded by statusMu_; per subscription id
  void noteRefresh(const std::string& id, std::string at, std::string error);
  // The stored list with each subscription's last refresh since start-up.
  std::string subscriptionsText(const base::List<config::Subscription>& list) const;
};

}  // namespace dorv::control
