/*
 * Keeps one process-wide table from backend name to factory and builds clients from it. Manager
 * objects hold no data, and the free functions forward to a shared manager, so all routes reach
 * the same table. Lookups take its lock shared, changes take it exclusively. A backend must be
 * registered before a client of its type is requested.
 */
#include "client/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"

namespace orvo::client {
namespace {

// `mutex` guards `backends`; hold it for every access to the map.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, BackendFactory> backends;
};

// Created on first use and never destroyed: background threads may still
// build clients while the process ends.
Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

std::vector<std::string> BackendManager::GetRegisteredBackends() const {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.backends.size());
  for (const auto& [name, factory] : r.backends) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<RemoteClientPtr> BackendManager::NewRemoteClient(
    const std::string& backend_type, const std::optional<SettingsMap>& settings) const {
  // A copy, not a reference: it stays usable after the lock is released, even if the entry is
  // replaced or cleared meanwhile.
  BackendFactory factory;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mutex);
    auto it = r.backends.find(backend_type);
    if (it != r.backends.end()) factory = it->second;
  }
  // The factory runs outside the lock: it may use the registry itself, and a
  // slow one blocks no registration.
  if (!factory)
    return errors::Fail(errors::New(fmt::format("unknown backend type: {}", backend_type)));
  // Settings that are absent or not a JSON object, such as null or an array, become an empty
  // object, so a factory can look up keys without checking the type.
  if (settings && settings->is_object()) return factory(*settings);
  return factory(SettingsMap::object());
}

void BackendManager::RegisterBackend(const std::string& name, BackendFactory factory) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.backends[name] = std::move(factory);
}

BackendManager& DefaultBackendManager() {
  static auto* manager = new BackendManager();
  return *manager;
}

std::vector<std::string> GetRegisteredBackends() {
  return DefaultBackendManager().GetRegisteredBackends();
}

Result<RemoteClientPtr> NewRemoteClient(const std::string& backend_type,
                                        const std::optional<SettingsMap>& settings) {
  return DefaultBackendManager().NewRemoteClient(backend_type, settings);
}

void RegisterBackend(const std::string& name, BackendFactory factory) {
  DefaultBackendManager().RegisterBackend(name, std::move(factory));
}

void ResetRegistryForTesting() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.backends.clear();
}

}  // namespace orvo::client
