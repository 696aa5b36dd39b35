/*
 * Reaches libcurl through a table of function pointers, one per function used. Load() goes through
 * dynload for that table, and every wrapper fetches it with TheApi() and forwards its call,
 * keeping no state of its own. None of them checks that loading worked, so a successful Load() has
 * to come first. The overloads give the variadic calls a fixed value type, which the compiler
 * checks before the value reaches libcurl.
 */
#include "transport/curl_api.h"

#include "dynload/dynload.h"

namespace orvo::transport::curl {
namespace {

// The types come from the header's own declarations (decltype does not
// reference the functions, so nothing links against libcurl).
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  static constexpr const char* kWhat = "libcurl";
  // The soname of libcurl's stable ABI (the runtime package, not the -dev link).
  static constexpr const char* kSoname = "libcurl.so.4";

  // Pairs each exported name with the field for its address. A function added to the table needs
  // both a field and an entry here: without the entry its pointer stays null, and the compiler
  // notices nothing.
  std::vector<dynload::Symbol> Slots() {
    return {
        dynload::Slot("curl_global_init", global_init),
        dynload::Slot("curl_easy_init", easy_init),
        dynload::Slot("curl_easy_cleanup", easy_cleanup),
        dynload::Slot("curl_easy_reset", easy_reset),
        dynload::Slot("curl_easy_perform", easy_perform),
        dynload::Slot("curl_easy_strerror", easy_strerror),
        dynload::Slot("curl_easy_setopt", easy_setopt),
        dynload::Slot("curl_easy_getinfo", easy_getinfo),
        dynload::Slot("curl_share_init", share_init),
        dynload::Slot("curl_share_setopt", share_setopt),
        dynload::Slot("curl_slist_append", slist_append),
        dynload::Slot("curl_slist_free_all", slist_free_all),
    };
  }

  // Calls through global_init and, on failure, easy_strerror, so both pointers must be filled
  // before this runs. A null Err means success.
  Err Init() {
    if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return errors::New(std::string("failed to load libcurl: ") + easy_strerror(rc));
    return nullptr;
  }
};

Api& TheApi() { return dynload::Library<Api>::Table(); }

}  // namespace

Err Load() { return dynload::Library<Api>::Load(); }

CURL* EasyInit() { return TheApi().easy_init(); }
void EasyCleanup(CURL* handle) { TheApi().easy_cleanup(handle); }
void EasyReset(CURL* handle) { TheApi().easy_reset(handle); }
CURLcode EasyPerform(CURL* handle) { return TheApi().easy_perform(handle); }
const char* EasyStrerror(CURLcode code) { return TheApi().easy_strerror(code); }

CURLcode SetOpt(CURL* handle, CURLoption option, long value) {
  return TheApi().easy_setopt(handle, option, value);
}
// Has its own name because curl_off_t is plain long on 64-bit Linux, where an overload would
// collide with the long one.
CURLcode SetOptOffset(CURL* handle, CURLoption option, curl_off_t value) {
  return TheApi().easy_setopt(handle, option, value);
}
CURLcode SetOpt(CURL* handle, CURLoption option, const char* value) {
  return TheApi().easy_setopt(handle, option, value);
}
// A bare nullptr would fit every pointer overload equally well and be ambiguous; this exact match
// settles it.
CURLcode SetOpt(CURL* handle, CURLoption option, std::nullptr_t) {
  return TheApi().easy_setopt(handle, option, static_cast<const char*>(nullptr));
}
CURLcode SetOpt(CURL* handle, CURLoption option, void* value) {
  return TheApi().easy_setopt(handle, option, value);
}
// libcurl keeps the pointer, not a copy, so the list must outlive the transfers that use it.
CURLcode SetOpt(CURL* handle, CURLoption option, curl_slist* value) {
  return TheApi().easy_setopt(handle, option, value);
}
// The exact parameter type makes a callback with the wrong signature a compile error, where the
// variadic call would accept it.
CURLcode SetOpt(CURL* handle, CURLoption option, curl_write_callback value) {
  return TheApi().easy_setopt(handle, option, value);
}
CURLcode SetOpt(CURL* handle, CURLoption option, curl_xferinfo_callback value) {
  return TheApi().easy_setopt(handle, option, value);
}

CURLcode SetOpt(CURL* handle, CURLoption option, curl_opensocket_callback value) {
  return TheApi().easy_setopt(handle, option, value);
}

CURLcode GetInfo(CURL* handle, CURLINFO info, long* value) {
  return TheApi().easy_getinfo(handle, info, value);
}
// The string stored in `value` belongs to the handle: the caller must not free it, and it may be
// null.
CURLcode GetInfo(CURL* handle, CURLINFO info, char** value) {
  return TheApi().easy_getinfo(handle, info, value);
}
CURLcode GetInfo(CURL* handle, CURLINFO info, curl_socket_t* value) {
  return TheApi().easy_getinfo(handle, info, value);
}

CURLSH* ShareInit() { return TheApi().share_init(); }
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, long value) {
  return TheApi().share_setopt(share, option, value);
}
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, curl_lock_function value) {
  return TheApi().share_setopt(share, option, value);
}
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, curl_unlock_function value) {
  return TheApi().share_setopt(share, option, value);
}

// Copies `text`. A null `list` starts a new one; a null result means failure and leaves the old
// list still to be freed, so keep its pointer until the result is checked.
curl_slist* SlistAppend(curl_slist* list, const char* text) {
  return TheApi().slist_append(list, text);
}
void SlistFreeAll(curl_slist* list) { TheApi().slist_free_all(list); }

}  // namespace orvo::transport::curl
