// The Secret Service through libsecret. libsecret (with GLib and GIO) is
// opened when the first entry is touched, so commands that never reach the
// credential store do not pay for loading it.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <string_view>

#include "developerlogin/developerauth/keyring.h"
#include "dynload/dynload.h"

namespace developerlogin::developerauth {
namespace {

namespace errors = orvo::errors;

constexpr const char* kLoginCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";

struct Api {
  decltype(&::secret_service_get_sync) service_get = nullptr;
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
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;

  static constexpr const char* kWhat = "libsecret";
  static constexpr const char* kSoname = "libsecret-1.so.0";

  std::vector<orvo::dynload::Symbol> Slots() {
    return {
        orvo::dynload::Slot("secret_service_get_sync", service_get),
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
        orvo::dynload::Slot("g_error_free", error_free),
        orvo::dynload::Slot("g_str_hash", str_hash),
        orvo::dynload::Slot("g_str_equal", str_equal),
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
    SecretItem* item =
        a.item_create(static_cast<SecretCollection*>(collection->p), nullptr, attrs.table,
                      label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    a.value_unref(value);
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
  // The "login" collection when the service has one, else the default one;
  // unlocked when locked. Every failure here is the store's, never an
  // entry's: a KeyringUnavailableError naming the store and what is wrong.
  Result<ObjectRef> OpenCollection() {
    if (Err e = Load())
      return errors::Fail(NewKeyringUnavailable(
          fmt::format("the Secret Service cannot be used: {}", errors::Text(e))));
    const Api& a = TheApi();
    GError* error = nullptr;
    SecretService* svc =
        a.service_get(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                      SECRET_SERVICE_LOAD_COLLECTIONS),
                      nullptr, &error);
    if (!svc)
      return errors::Fail(
          Unavailable(error,
                      "no Secret Service is reachable on the session bus: failed to "
                      "connect to the Secret Service"));
    ObjectRef service(svc);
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
      SecretCollection* def =
          a.collection_for_alias(svc, "default", SECRET_COLLECTION_NONE, nullptr, &error);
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
      gint n = a.service_unlock(svc, &objects, nullptr, &unlocked, &error);
      if (unlocked) {
        for (GList* l = unlocked; l; l = l->next) a.object_unref(l->data);
        a.list_free(unlocked);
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
    out->list = a.collection_search(
        static_cast<SecretCollection*>(collection.p), nullptr, attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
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
      if (!a.item_delete(static_cast<SecretItem*>(l->data), nullptr, &error))
        return FromGError(error, "failed to delete the secret item");
      if (!all) break;
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring() {
  return std::make_shared<SecretServiceKeyring>();
}

}  // namespace developerlogin::developerauth
