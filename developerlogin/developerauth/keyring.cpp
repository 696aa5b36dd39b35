/*
 * Holds the credential store shared by the process and the in-memory store that tests use.
 * DefaultKeyring fills a single slot on first use, and the scoped override swaps that slot and
 * puts the earlier value back. The in-memory store keeps secrets in a map keyed by service and
 * account; its interface operations check the injected errors before they touch the map.
 */
#include "developerlogin/developerauth/keyring.h"

namespace developerlogin::developerauth {
namespace {

// The mutex and the slot are created on first use and never destroyed, so code running during
// process exit can still reach them.
std::mutex& DefaultMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Keyring>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<Keyring>();
  return *slot;
}

}  // namespace

const Err ErrKeyringNotFound = orvo::errors::Sentinel("secret not found in keyring");

Err NewKeyringUnavailable(std::string message) {
  return std::make_shared<KeyringUnavailableError>(std::move(message));
}

std::shared_ptr<Keyring> DefaultKeyring() {
  std::lock_guard lock(DefaultMu());
  if (!DefaultSlot()) DefaultSlot() = NewSecretServiceKeyring();
  return DefaultSlot();
}

ScopedDefaultKeyringForTesting::ScopedDefaultKeyringForTesting(std::shared_ptr<Keyring> keyring) {
  std::lock_guard lock(DefaultMu());
  // May be null when no default was made yet; the destructor then restores an empty slot and the
  // next DefaultKeyring call creates the store. Nested overrides must end in reverse order.
  previous_ = std::move(DefaultSlot());
  DefaultSlot() = std::move(keyring);
}

ScopedDefaultKeyringForTesting::~ScopedDefaultKeyringForTesting() {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(previous_);
}

Err MemoryKeyring::Open() {
  std::lock_guard lock(mu_);
  return fail_open;
}

Err MemoryKeyring::Set(const std::string& service, const std::string& account,
                       const std::string& secret) {
  std::lock_guard lock(mu_);
  if (fail_open) return fail_open;
  // With fail_set_service "a", Set for "a" fails and Set for "b" still stores.
  if (fail_set && (fail_set_service.empty() || fail_set_service == service)) return fail_set;
  entries_[{service, account}] = secret;
  return nullptr;
}

Result<std::string> MemoryKeyring::Get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (fail_open) return orvo::errors::Fail(fail_open);
  if (fail_get) return orvo::errors::Fail(fail_get);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return orvo::errors::Fail(ErrKeyringNotFound);
  return it->second;
}

Err MemoryKeyring::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (fail_open) return fail_open;
  if (fail_delete) return fail_delete;
  if (entries_.erase({service, account}) == 0) return ErrKeyringNotFound;
  return nullptr;
}

Err MemoryKeyring::DeleteAll(const std::string& service) {
  std::lock_guard lock(mu_);
  if (fail_open) return fail_open;
  if (fail_delete_all) return fail_delete_all;
  bool any = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.first == service) {
      it = entries_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any ? nullptr : ErrKeyringNotFound;
}

std::map<MemoryKeyring::Key, std::string> MemoryKeyring::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Bypasses the injected failures, so a test can seed entries of a store that fails.
void MemoryKeyring::Put(const std::string& service, const std::string& account,
                        const std::string& secret) {
  std::lock_guard lock(mu_);
  entries_[{service, account}] = secret;
}

}  // namespace developerlogin::developerauth
