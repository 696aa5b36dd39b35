// The operating system's credential store as the token store sees it: set,
// get and delete one entry (service, account), delete every entry of a
// service. On Linux the Secret Service over D-Bus; tests use MemoryKeyring.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "errors/errors.h"

namespace developerlogin::developerauth {

using orvo::Err;
using orvo::Result;

// The distinguished "no such entry" failure of Get, Delete and DeleteAll.
extern const Err ErrKeyringNotFound;

// The credential store itself cannot be used: no Secret Service on the
// session bus, no collection to keep entries in, one that stays locked, or a
// bus or service that did not answer in time. Its message is the store's own
// and names which of these it is; a missing entry is ErrKeyringNotFound
// instead.
class KeyringUnavailableError : public orvo::errors::Error {
 public:
  explicit KeyringUnavailableError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};
Err NewKeyringUnavailable(std::string message);

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Reaches the store and finds (unlocking it when locked) the collection
  // the entries live in, as every operation below does first: a
  // KeyringUnavailableError when that fails.
  virtual Err Open() = 0;
  // Replaces an entry with the same service and account.
  virtual Err Set(const std::string& service, const std::string& account,
                  const std::string& secret) = 0;
  virtual Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual Err Delete(const std::string& service, const std::string& account) = 0;
  // Removes every entry of the service, whatever its account; not-found when
  // there is none.
  virtual Err DeleteAll(const std::string& service) = 0;
};

// Every call to the Secret Service (connect, find, unlock, read, write,
// delete) ends within this bound, the D-Bus default reply timeout; the time
// an unlock prompt is on screen is not counted, so a user may take as long
// as they need there. A call that gets no answer in time fails with a
// KeyringUnavailableError naming the bus, and so does every later call of
// the process. The variable, in seconds (a fraction allowed), replaces the
// bound when it holds a positive number of at most a day.
inline constexpr std::chrono::seconds kStoreCallTimeout{25};
inline constexpr const char* kStoreTimeoutVar = "ORVO_CREDENTIAL_STORE_TIMEOUT";

// The Secret Service (libsecret, loaded on first use): items of the "login"
// collection, else of the default collection, unlocked first when locked.
// Its bound is read from kStoreTimeoutVar here.
std::shared_ptr<Keyring> NewSecretServiceKeyring();

// The process-wide credential store the login client uses.
std::shared_ptr<Keyring> DefaultKeyring();
class ScopedDefaultKeyringForTesting {
 public:
  explicit ScopedDefaultKeyringForTesting(std::shared_ptr<Keyring> keyring);
  ~ScopedDefaultKeyringForTesting();
  ScopedDefaultKeyringForTesting(const ScopedDefaultKeyringForTesting&) = delete;
  ScopedDefaultKeyringForTesting& operator=(const ScopedDefaultKeyringForTesting&) = delete;

 private:
  std::shared_ptr<Keyring> previous_;
};

// An in-memory credential store for tests of the logic above it. Each
// operation can be made to fail with a given error.
class MemoryKeyring : public Keyring {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  Err Open() override;
  Err Set(const std::string& service, const std::string& account,
          const std::string& secret) override;
  Result<std::string> Get(const std::string& service, const std::string& account) override;
  Err Delete(const std::string& service, const std::string& account) override;
  Err DeleteAll(const std::string& service) override;

  std::map<Key, std::string> Entries() const;
  void Put(const std::string& service, const std::string& account, const std::string& secret);

  // Failures to inject; null means the operation works. fail_open makes
  // every operation fail, as a store that cannot be opened does.
  Err fail_open, fail_set, fail_get, fail_delete, fail_delete_all;
  // Set fails only for this service (when fail_set is set and this is not empty).
  std::string fail_set_service;

 private:
  mutable std::mutex mu_;
  std::map<Key, std::string> entries_;
};

}  // namespace developerlogin::developerauth
