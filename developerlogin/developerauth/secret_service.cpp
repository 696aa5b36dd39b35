// The Secret Service through libsecret. libsecret (with GLib and GIO) is
// opened when the first entry is touched, so commands that never reach the
// credential store do not pay for loading it.
//
// Every call to the store (connecting to the session bus, opening a
// session, finding the collection, unlocking it, searching and reading,
// writing, deleting) is bounded, so that a bus or a service that accepts
// requests and never answers them cannot hold a command. The connection is
// made on a thread the caller stops waiting for at the bound (GIO sends the
// bus's greeting without the caller's cancellable); for every later call a
// watchdog closes the connection at the bound, and GIO then fails every
// request still out, each in its caller's own loop, which ends the call
// wherever it waits. libsecret's own prompts end neither on a cancel nor on
// a closed connection, so the service is our subclass of libsecret's, whose
// prompts we run ourselves (PromptAsync); the time an unlock prompt is on
// screen, from the answer to its Prompt request to its Completed signal, is
// not counted.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "developerlogin/developerauth/keyring.h"
#include "dynload/dynload.h"

namespace developerlogin::developerauth {
namespace {

namespace errors = orvo::errors;

constexpr const char* kLoginCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The bound fits a day at most; anything longer is taken for a typing error.
constexpr double kMaxTimeoutSeconds = 86400;

using Clock = std::chrono::steady_clock;

struct Api {
  decltype(&::secret_service_get_type) service_type = nullptr;
  decltype(&::secret_service_open_sync) service_open = nullptr;
  decltype(&::secret_service_ensure_session_sync) ensure_session = nullptr;
  decltype(&::secret_service_load_collections_sync) load_collections = nullptr;
  decltype(&::secret_service_get_collections) service_collections = nullptr;
  decltype(&::secret_service_unlock_sync) service_unlock = nullptr;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias = nullptr;
  decltype(&::secret_collection_get_locked) collection_locked = nullptr;
  decltype(&::secret_collection_search_sync) collection_search = nullptr;
  decltype(&::secret_item_create_sync) item_create = nullptr;
  decltype(&::secret_item_delete_sync) item_delete = nullptr;
  decltype(&::secret_item_get_secret) item_secret = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::g_dbus_proxy_get_object_path) proxy_path = nullptr;
  decltype(&::g_hash_table_new) table_new = nullptr;
  decltype(&::g_hash_table_insert) table_insert = nullptr;
  decltype(&::g_hash_table_unref) table_unref = nullptr;
  decltype(&::g_list_free) list_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_object_ref) object_ref = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_bus_get_sync) bus_get = nullptr;
  decltype(&::g_dbus_connection_close) connection_close = nullptr;
  decltype(&::g_dbus_connection_call) connection_call = nullptr;
  decltype(&::g_dbus_connection_call_finish) connection_call_finish = nullptr;
  decltype(&::g_dbus_connection_signal_subscribe) signal_subscribe = nullptr;
  decltype(&::g_dbus_connection_signal_unsubscribe) signal_unsubscribe = nullptr;
  decltype(&::g_dbus_proxy_get_connection) proxy_connection = nullptr;
  decltype(&::g_dbus_proxy_get_name_owner) proxy_name_owner = nullptr;
  decltype(&::g_dbus_proxy_get_name) proxy_name = nullptr;
  decltype(&::g_type_register_static_simple) type_register = nullptr;
  decltype(&::g_task_new) task_new = nullptr;
  decltype(&::g_task_return_pointer) task_return_pointer = nullptr;
  decltype(&::g_task_return_error) task_return_error = nullptr;
  decltype(&::g_task_propagate_pointer) task_propagate_pointer = nullptr;
  decltype(&::g_variant_new) variant_new = nullptr;
  decltype(&::g_variant_get) variant_get = nullptr;
  decltype(&::g_variant_is_of_type) variant_is_of_type = nullptr;
  decltype(&::g_variant_unref) variant_unref = nullptr;
  decltype(&::g_variant_type_copy) variant_type_copy = nullptr;
  decltype(&::g_variant_type_free) variant_type_free = nullptr;
  decltype(&::g_main_context_new) context_new = nullptr;
  decltype(&::g_main_context_push_thread_default) context_push = nullptr;
  decltype(&::g_main_context_pop_thread_default) context_pop = nullptr;
  decltype(&::g_main_context_iteration) context_iteration = nullptr;
  decltype(&::g_main_context_unref) context_unref = nullptr;
  decltype(&::g_free) free = nullptr;

  static constexpr const char* kWhat = "libsecret";
  static constexpr const char* kSoname = "libsecret-1.so.0";

  std::vector<orvo::dynload::Symbol> Slots() {
    return {
        orvo::dynload::Slot("secret_service_get_type", service_type),
        orvo::dynload::Slot("secret_service_open_sync", service_open),
        orvo::dynload::Slot("secret_service_ensure_session_sync", ensure_session),
        orvo::dynload::Slot("secret_service_load_collections_sync", load_collections),
        orvo::dynload::Slot("secret_service_get_collections", service_collections),
        orvo::dynload::Slot("secret_service_unlock_sync", service_unlock),
        orvo::dynload::Slot("secret_collection_for_alias_sync", collection_for_alias),
        orvo::dynload::Slot("secret_collection_get_locked", collection_locked),
        orvo::dynload::Slot("secret_collection_search_sync", collection_search),
        orvo::dynload::Slot("secret_item_create_sync", item_create),
        orvo::dynload::Slot("secret_item_delete_sync", item_delete),
        orvo::dynload::Slot("secret_item_get_secret", item_secret),
        orvo::dynload::Slot("secret_value_new", value_new),
        orvo::dynload::Slot("secret_value_get", value_get),
        orvo::dynload::Slot("secret_value_unref", value_unref),
        orvo::dynload::Slot("g_dbus_proxy_get_object_path", proxy_path),
        orvo::dynload::Slot("g_hash_table_new", table_new),
        orvo::dynload::Slot("g_hash_table_insert", table_insert),
        orvo::dynload::Slot("g_hash_table_unref", table_unref),
        orvo::dynload::Slot("g_list_free", list_free),
        orvo::dynload::Slot("g_object_unref", object_unref),
        orvo::dynload::Slot("g_object_ref", object_ref),
        orvo::dynload::Slot("g_error_free", error_free),
        orvo::dynload::Slot("g_str_hash", str_hash),
        orvo::dynload::Slot("g_str_equal", str_equal),
        orvo::dynload::Slot("g_cancellable_new", cancellable_new),
        orvo::dynload::Slot("g_cancellable_cancel", cancellable_cancel),
        orvo::dynload::Slot("g_bus_get_sync", bus_get),
        orvo::dynload::Slot("g_dbus_connection_close", connection_close),
        orvo::dynload::Slot("g_dbus_connection_call", connection_call),
        orvo::dynload::Slot("g_dbus_connection_call_finish", connection_call_finish),
        orvo::dynload::Slot("g_dbus_connection_signal_subscribe", signal_subscribe),
        orvo::dynload::Slot("g_dbus_connection_signal_unsubscribe", signal_unsubscribe),
        orvo::dynload::Slot("g_dbus_proxy_get_connection", proxy_connection),
        orvo::dynload::Slot("g_dbus_proxy_get_name_owner", proxy_name_owner),
        orvo::dynload::Slot("g_dbus_proxy_get_name", proxy_name),
        orvo::dynload::Slot("g_type_register_static_simple", type_register),
        orvo::dynload::Slot("g_task_new", task_new),
        orvo::dynload::Slot("g_task_return_pointer", task_return_pointer),
        orvo::dynload::Slot("g_task_return_error", task_return_error),
        orvo::dynload::Slot("g_task_propagate_pointer", task_propagate_pointer),
        orvo::dynload::Slot("g_variant_new", variant_new),
        orvo::dynload::Slot("g_variant_get", variant_get),
        orvo::dynload::Slot("g_variant_is_of_type", variant_is_of_type),
        orvo::dynload::Slot("g_variant_unref", variant_unref),
        orvo::dynload::Slot("g_variant_type_copy", variant_type_copy),
        orvo::dynload::Slot("g_variant_type_free", variant_type_free),
        orvo::dynload::Slot("g_main_context_new", context_new),
        orvo::dynload::Slot("g_main_context_push_thread_default", context_push),
        orvo::dynload::Slot("g_main_context_pop_thread_default", context_pop),
        orvo::dynload::Slot("g_main_context_iteration", context_iteration),
        orvo::dynload::Slot("g_main_context_unref", context_unref),
        orvo::dynload::Slot("g_free", free),
    };
  }
};

Api& TheApi() { return orvo::dynload::Library<Api>::Table(); }

Err Load() { return orvo::dynload::Library<Api>::Load(); }

// Takes a GError, frees it, returns "<what>: <its text>".
std::string GErrorText(GError* error, std::string_view what) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) TheApi().error_free(error);
  return fmt::format("{}: {}", what, text);
}

Err FromGError(GError* error, std::string_view what) {
  return errors::New(GErrorText(error, what));
}

// The store cannot be used at all (as opposed to one entry missing).
Err Unavailable(GError* error, std::string_view what) {
  return NewKeyringUnavailable(GErrorText(error, what));
}

// The time one call to the store may take, less what it has used; stopped
// while a prompt is on screen.
class CallClock {
 public:
  explicit CallClock(std::chrono::nanoseconds bound) : deadline_(Clock::now() + bound) {}

  void Pause() {
    std::lock_guard lock(mu_);
    if (paused_) return;
    left_ = std::max(deadline_ - Clock::now(), Clock::duration::zero());
    paused_ = true;
    cv_.notify_all();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    if (!paused_) return;
    deadline_ = Clock::now() + left_;
    paused_ = false;
    cv_.notify_all();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // True once the bound is used up; false when the call finished first.
  bool WaitSpent() {
    std::unique_lock lock(mu_);
    while (!finished_) {
      if (paused_) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !finished_ &&
                 !paused_ && Clock::now() >= deadline_) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  Clock::duration left_{};
  bool paused_ = false;
  bool finished_ = false;
};

// What the calls to the store share in this process: the session bus
// connection and the service (both kept to the end, as GIO keeps one
// connection per process), the clock of the call in flight, which a prompt
// pauses, and the failure of a call that got no answer. After one, the
// connection is closed and every later call fails at once with that
// failure: a store that did not answer is not asked again.
struct StoreCalls {
  std::mutex call_mu;  // one call at a time, so a prompt knows whose clock
  std::mutex mu;       // the fields below
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
  CallClock* clock = nullptr;
  Err stalled;
};

StoreCalls& Calls() {
  static auto* calls = new StoreCalls;
  return *calls;
}

// A prompt on screen stops the clock of the call in flight; its end starts
// it again.
void PromptOnScreen(bool shown) {
  StoreCalls& calls = Calls();
  std::lock_guard lock(calls.mu);
  if (!calls.clock) return;
  if (shown)
    calls.clock->Pause();
  else
    calls.clock->Resume();
}

const GVariantType* VariantType(const char* text) {
  return reinterpret_cast<const GVariantType*>(text);
}

void UnrefVariant(gpointer variant) { TheApi().variant_unref(static_cast<GVariant*>(variant)); }

// One prompt run for libsecret: the Prompt request, then its Completed
// signal (or the service leaving the bus, which ends it as dismissed). Its
// result is what the signal carries when it has the type asked for, as in
// libsecret's own prompts. Lives until it is done and its request is back.
struct PromptRun {
  GTask* task = nullptr;
  GDBusConnection* bus = nullptr;
  GVariantType* return_type = nullptr;
  guint completed = 0;
  guint owner_changed = 0;
  bool request_out = false;
  bool on_screen = false;
  bool done = false;
};

void FreeIfUnused(PromptRun* run) {
  if (!run->done || run->request_out) return;
  const Api& a = TheApi();
  if (run->return_type) a.variant_type_free(run->return_type);
  a.object_unref(run->bus);
  delete run;
}

// Takes `result` or `error`.
void FinishPrompt(PromptRun* run, GVariant* result, GError* error) {
  const Api& a = TheApi();
  if (run->done) {
    if (result) a.variant_unref(result);
    if (error) a.error_free(error);
    return;
  }
  run->done = true;
  a.signal_unsubscribe(run->bus, run->completed);
  if (run->owner_changed) a.signal_unsubscribe(run->bus, run->owner_changed);
  if (run->on_screen) PromptOnScreen(false);
  if (error)
    a.task_return_error(run->task, error);
  else
    a.task_return_pointer(run->task, result, UnrefVariant);
  a.object_unref(run->task);
  FreeIfUnused(run);
}

void OnPromptRequested(GObject*, GAsyncResult* result, gpointer data) {
  const Api& a = TheApi();
  auto* run = static_cast<PromptRun*>(data);
  GError* error = nullptr;
  GVariant* reply = a.connection_call_finish(run->bus, result, &error);
  run->request_out = false;
  if (reply) a.variant_unref(reply);
  if (run->done) {
    if (error) a.error_free(error);
    FreeIfUnused(run);
  } else if (error) {
    FinishPrompt(run, nullptr, error);
  } else {
    run->on_screen = true;
    PromptOnScreen(true);
  }
}

void OnPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  const Api& a = TheApi();
  auto* run = static_cast<PromptRun*>(data);
  GVariant* result = nullptr;
  if (a.variant_is_of_type(parameters, VariantType("(bv)"))) {
    gboolean dismissed = FALSE;
    GVariant* value = nullptr;
    a.variant_get(parameters, "(bv)", &dismissed, &value);
    if (value && (!run->return_type || a.variant_is_of_type(value, run->return_type)))
      result = value;
    else if (value)
      a.variant_unref(value);
  }
  FinishPrompt(run, result, nullptr);
}

void OnServiceOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  const Api& a = TheApi();
  if (!a.variant_is_of_type(parameters, VariantType("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  a.variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!new_owner || !*new_owner) FinishPrompt(static_cast<PromptRun*>(data), nullptr, nullptr);
}

void PromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  const Api& a = TheApi();
  auto* service = reinterpret_cast<GDBusProxy*>(self);
  auto* run = new PromptRun;
  run->task = a.task_new(self, cancellable, callback, user_data);
  run->bus = static_cast<GDBusConnection*>(a.object_ref(a.proxy_connection(service)));
  run->return_type = return_type ? a.variant_type_copy(return_type) : nullptr;
  gchar* owner = a.proxy_name_owner(service);
  const gchar* path = a.proxy_path(reinterpret_cast<GDBusProxy*>(prompt));
  run->completed = a.signal_subscribe(run->bus, owner, kPromptInterface, "Completed", path, nullptr,
                                      G_DBUS_SIGNAL_FLAGS_NONE, OnPromptCompleted, run, nullptr);
  if (owner)
    run->owner_changed =
        a.signal_subscribe(run->bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                           "NameOwnerChanged", "/org/freedesktop/DBus", owner,
                           G_DBUS_SIGNAL_FLAGS_NONE, OnServiceOwnerChanged, run, nullptr);
  run->request_out = true;
  a.connection_call(run->bus, owner ? owner : a.proxy_name(service), path, kPromptInterface,
                    "Prompt", a.variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    -1, nullptr, OnPromptRequested, run);
  a.free(owner);
}

GVariant* PromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(
      TheApi().task_propagate_pointer(reinterpret_cast<GTask*>(result), error));
}

GVariant* PromptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                     const GVariantType* return_type, GError** error) {
  const Api& a = TheApi();
  GMainContext* context = a.context_new();
  a.context_push(context);
  GAsyncResult* result = nullptr;
  PromptAsync(
      self, prompt, return_type, cancellable,
      [](GObject*, GAsyncResult* r, gpointer data) {
        *static_cast<GAsyncResult**>(data) = static_cast<GAsyncResult*>(TheApi().object_ref(r));
      },
      &result);
  while (!result) a.context_iteration(context, TRUE);
  GVariant* value = PromptFinish(self, result, error);
  a.object_unref(result);
  a.context_pop(context);
  a.context_unref(context);
  return value;
}

void InitServiceClass(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = PromptSync;
  service_class->prompt_async = PromptAsync;
  service_class->prompt_finish = PromptFinish;
}

// libsecret's service with the prompts above.
GType ServiceType() {
  static const GType type = TheApi().type_register(
      TheApi().service_type(), "OrvoSecretService", sizeof(SecretServiceClass), InitServiceClass,
      sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Frees what a call gave back after its bound had run out.
void DropLate(gpointer object, GError* error) {
  if (object) TheApi().object_unref(object);
  if (error) TheApi().error_free(error);
}

std::string BoundText(std::chrono::nanoseconds bound) {
  return fmt::format("{:g}s", std::chrono::duration<double>(bound).count());
}

// Records that the store did not answer within `bound`: who did not (the
// bus itself while `step` is empty, the Secret Service on it otherwise) and
// during what. Called with calls.mu held.
Err Stalled(StoreCalls& calls, std::chrono::nanoseconds bound, std::string_view step) {
  calls.stalled = NewKeyringUnavailable(
      step.empty()
          ? fmt::format("the D-Bus session bus did not answer within {}", BoundText(bound))
          : fmt::format("the Secret Service did not answer on the D-Bus session bus within {} ({})",
                        BoundText(bound), step));
  return calls.stalled;
}

// Runs `call` (one libsecret call) within `bound`, prompt time not counted.
// Null when it ended in time; else the store's failure (Stalled). At the
// bound the connection is closed: GIO then fails every request still out,
// each in its caller's own loop, which ends the call wherever it waits.
Err RunBounded(std::chrono::nanoseconds bound, std::string_view step,
               const std::function<void()>& call) {
  const Api& a = TheApi();
  StoreCalls& calls = Calls();
  std::lock_guard serial(calls.call_mu);
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(calls.mu);
    if (calls.stalled) return calls.stalled;
    bus = calls.bus;
  }
  CallClock clock(bound);
  {
    std::lock_guard lock(calls.mu);
    calls.clock = &clock;
  }
  bool spent = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      if (!clock.WaitSpent()) return;
      spent = true;
      if (bus) a.connection_close(bus, nullptr, nullptr, nullptr);
    });
  } catch (const std::system_error&) {
    // No thread for the watch: the call runs unwatched rather than not at
    // all.
  }
  call();
  clock.Finish();
  if (watchdog.joinable()) watchdog.join();
  std::lock_guard lock(calls.mu);
  calls.clock = nullptr;
  return spent ? Stalled(calls, bound, step) : nullptr;
}

// A connection to the session bus being made on a thread of its own: GIO
// sends the bus's greeting (Hello) without the caller's cancellable, so a
// bus that never answers it holds the connecting thread until GIO's own
// reply timeout. The caller stops waiting at the bound and leaves the thread
// behind; whatever it gets later it frees itself.
struct Connecting {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  GDBusConnection* bus = nullptr;
  GError* error = nullptr;
};

// The session bus, connected on the first call (within the bound).
// libsecret asks GIO for the same connection.
Err ConnectSessionBus(std::chrono::nanoseconds bound) {
  const Api& a = TheApi();
  StoreCalls& calls = Calls();
  std::lock_guard serial(calls.call_mu);
  {
    std::lock_guard lock(calls.mu);
    if (calls.stalled) return calls.stalled;
    if (calls.bus) return nullptr;
  }
  auto state = std::make_shared<Connecting>();
  GCancellable* cancellable = a.cancellable_new();
  auto connect = [state, cancellable] {
    const Api& a = TheApi();
    GError* error = nullptr;
    GDBusConnection* bus = a.bus_get(G_BUS_TYPE_SESSION, cancellable, &error);
    a.object_unref(cancellable);
    std::lock_guard lock(state->mu);
    state->done = true;
    if (state->abandoned) {
      DropLate(bus, error);
      return;
    }
    state->bus = bus;
    state->error = error;
    state->cv.notify_all();
  };
  a.object_ref(cancellable);
  try {
    std::thread(connect).detach();
  } catch (const std::system_error&) {
    connect();  // no thread to spare: connected here, unwatched
  }
  std::unique_lock wait(state->mu);
  if (!state->cv.wait_for(wait, bound, [&] { return state->done; })) {
    state->abandoned = true;
    a.cancellable_cancel(cancellable);
    a.object_unref(cancellable);
    std::lock_guard lock(calls.mu);
    return Stalled(calls, bound, "");
  }
  a.object_unref(cancellable);
  GDBusConnection* bus = state->bus;
  if (!bus)
    return Unavailable(state->error,
                       "no Secret Service is reachable on the session bus: failed to connect to "
                       "the Secret Service");
  std::lock_guard lock(calls.mu);
  calls.bus = bus;
  return nullptr;
}

// Owns a GObject reference.
struct ObjectRef {
  gpointer p = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(gpointer obj) : p(obj) {}
  ObjectRef(ObjectRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~ObjectRef() {
    if (p) TheApi().object_unref(p);
  }
};

// A list of items found, each with its reference.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() {
    const Api& a = TheApi();
    for (GList* l = list; l; l = l->next) a.object_unref(l->data);
    if (list) a.list_free(list);
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string* account) {
    const Api& a = TheApi();
    table = a.table_new(a.str_hash, a.str_equal);
    a.table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account)
      a.table_insert(table, const_cast<char*>("username"), const_cast<char*>(account->c_str()));
  }
  ~Attributes() { TheApi().table_unref(table); }
};

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::nanoseconds call_timeout) : timeout_(call_timeout) {}

  Err Set(const std::string& service, const std::string& account,
          const std::string& secret) override {
    auto collection = OpenCollection();
    if (!collection) return collection.error();
    const Api& a = TheApi();
    Attributes attrs(service, &account);
    SecretValue* value =
        a.value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    std::string label = fmt::format("Password for '{}' on '{}'", account, service);
    GError* error = nullptr;
    SecretItem* item = nullptr;
    Err late = RunBounded(timeout_, "storing the secret item", [&] {
      item = a.item_create(static_cast<SecretCollection*>(collection->p), nullptr, attrs.table,
                           label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    });
    a.value_unref(value);
    if (late) {
      DropLate(item, error);
      return late;
    }
    if (!item) return FromGError(error, "failed to create the secret item");
    a.object_unref(item);
    return nullptr;
  }

  Err Open() override {
    auto collection = OpenCollection();
    return collection ? nullptr : collection.error();
  }

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto collection = OpenCollection();
    if (!collection) return errors::Fail(collection.error());
    ItemList found;
    if (Err e = Search(*collection, service, &account, &found)) return errors::Fail(e);
    if (!found.list) return errors::Fail(ErrKeyringNotFound);
    const Api& a = TheApi();
    SecretValue* value = a.item_secret(static_cast<SecretItem*>(found.list->data));
    if (!value) return errors::Fail(errors::New("the secret item holds no secret"));
    gsize len = 0;
    const gchar* bytes = a.value_get(value, &len);
    std::string out(bytes ? bytes : "", bytes ? len : 0);
    a.value_unref(value);
    return out;
  }

  Err Delete(const std::string& service, const std::string& account) override {
    return DeleteMatching(service, &account, /*all=*/false);
  }

  Err DeleteAll(const std::string& service) override {
    return DeleteMatching(service, nullptr, /*all=*/true);
  }

 private:
  // The service (ours, kept for the process) with a session open and its
  // collections loaded: opened on the first call, brought up to date on
  // every later one, as libsecret does for the service it shares.
  Result<SecretService*> OpenService() {
    const Api& a = TheApi();
    StoreCalls& calls = Calls();
    SecretService* kept = nullptr;
    {
      std::lock_guard lock(calls.mu);
      kept = calls.service;
    }
    GError* error = nullptr;
    SecretService* fresh = nullptr;
    bool ready = false;
    const auto flags = static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                       SECRET_SERVICE_LOAD_COLLECTIONS);
    if (Err late = RunBounded(timeout_, "opening a session", [&] {
          if (!kept)
            fresh = a.service_open(ServiceType(), nullptr, flags, nullptr, &error);
          else
            ready = a.ensure_session(kept, nullptr, &error) &&
                    a.load_collections(kept, nullptr, &error);
        })) {
      DropLate(fresh, error);
      return errors::Fail(late);
    }
    if (kept ? !ready : !fresh)
      return errors::Fail(
          Unavailable(error,
                      "no Secret Service is reachable on the session bus: failed to "
                      "connect to the Secret Service"));
    if (kept) return kept;
    std::lock_guard lock(calls.mu);
    if (calls.service) {
      a.object_unref(fresh);  // another thread's came first
      return calls.service;
    }
    calls.service = fresh;
    return fresh;
  }

  // The "login" collection when the service has one, else the default one;
  // unlocked when locked. Every failure here is the store's, never an
  // entry's: a KeyringUnavailableError naming the store and what is wrong.
  Result<ObjectRef> OpenCollection() {
    if (Err e = Load())
      return errors::Fail(NewKeyringUnavailable(
          fmt::format("the Secret Service cannot be used: {}", errors::Text(e))));
    if (Err e = ConnectSessionBus(timeout_)) return errors::Fail(e);
    const Api& a = TheApi();
    auto opened = OpenService();
    if (!opened) return errors::Fail(opened.error());
    SecretService* svc = *opened;
    GError* error = nullptr;
    ObjectRef collection;
    const char* name = "login";
    GList* all = a.service_collections(svc);
    for (GList* l = all; l; l = l->next) {
      const gchar* path = a.proxy_path(static_cast<GDBusProxy*>(l->data));
      if (!collection.p && path && std::string_view(path) == kLoginCollectionPath)
        collection = ObjectRef(l->data);
      else
        a.object_unref(l->data);
    }
    if (all) a.list_free(all);
    if (!collection.p) {
      SecretCollection* def = nullptr;
      if (Err late = RunBounded(timeout_, "looking up the default collection", [&] {
            def = a.collection_for_alias(svc, "default", SECRET_COLLECTION_NONE, nullptr, &error);
          })) {
        DropLate(def, error);
        return errors::Fail(late);
      }
      if (!def) {
        if (error)
          return errors::Fail(
              Unavailable(error, "failed to open the default collection of the Secret Service"));
        return errors::Fail(
            NewKeyringUnavailable("the Secret Service has no login or default collection"));
      }
      collection = ObjectRef(def);
      name = "default";
    }
    if (a.collection_locked(static_cast<SecretCollection*>(collection.p))) {
      GList objects{collection.p, nullptr, nullptr};
      GList* unlocked = nullptr;
      gint n = 0;
      Err late = RunBounded(timeout_, fmt::format("unlocking the collection \"{}\"", name), [&] {
        n = a.service_unlock(svc, &objects, nullptr, &unlocked, &error);
      });
      if (unlocked) {
        for (GList* l = unlocked; l; l = l->next) a.object_unref(l->data);
        a.list_free(unlocked);
      }
      if (late) {
        DropLate(nullptr, error);
        return errors::Fail(late);
      }
      if (error)
        return errors::Fail(Unavailable(
            error, fmt::format("failed to unlock the Secret Service collection \"{}\"", name)));
      if (n < 1)
        return errors::Fail(NewKeyringUnavailable(fmt::format(
            "the Secret Service collection \"{}\" is locked and was not unlocked", name)));
    }
    return collection;
  }

  Err Search(const ObjectRef& collection, const std::string& service, const std::string* account,
             ItemList* out) {
    const Api& a = TheApi();
    Attributes attrs(service, account);
    GError* error = nullptr;
    Err late = RunBounded(timeout_, "searching the collection", [&] {
      out->list = a.collection_search(
          static_cast<SecretCollection*>(collection.p), nullptr, attrs.table,
          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                         SECRET_SEARCH_LOAD_SECRETS),
          nullptr, &error);
    });
    if (late) {
      DropLate(nullptr, error);
      return late;
    }
    if (error) return FromGError(error, "failed to search the collection");
    return nullptr;
  }

  Err DeleteMatching(const std::string& service, const std::string* account, bool all) {
    auto collection = OpenCollection();
    if (!collection) return collection.error();
    ItemList found;
    if (Err e = Search(*collection, service, account, &found)) return e;
    if (!found.list) return ErrKeyringNotFound;
    const Api& a = TheApi();
    for (GList* l = found.list; l; l = l->next) {
      GError* error = nullptr;
      gboolean deleted = false;
      if (Err late = RunBounded(timeout_, "deleting the secret item", [&] {
            deleted = a.item_delete(static_cast<SecretItem*>(l->data), nullptr, &error);
          })) {
        DropLate(nullptr, error);
        return late;
      }
      if (!deleted) return FromGError(error, "failed to delete the secret item");
      if (!all) break;
    }
    return nullptr;
  }

  std::chrono::nanoseconds timeout_;
};

// The bound from ORVO_CREDENTIAL_STORE_TIMEOUT (seconds, a fraction
// allowed), else the default.
std::chrono::nanoseconds CallTimeoutSetting() {
  const char* text = std::getenv(kStoreTimeoutVar);
  if (!text || !*text) return kStoreCallTimeout;
  double seconds = 0;
  const char* end = text + std::string_view(text).size();
  auto [ptr, ec] = std::from_chars(text, end, seconds);
  if (ec != std::errc() || ptr != end || !(seconds > 0) || seconds > kMaxTimeoutSeconds)
    return kStoreCallTimeout;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring() {
  return std::make_shared<SecretServiceKeyring>(CallTimeoutSetting());
}

}  // namespace developerlogin::developerauth
