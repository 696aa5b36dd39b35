// Shared libraries opened on first use. Most commands never download or
// unpack anything, so the tool does not link libcurl or libarchive (and their
// long chains of dependencies) at start-up; the commands that need one load
// it here by its versioned soname and resolve the few functions they call.
#pragma once

#include <span>
#include <vector>

#include "errors/errors.h"

namespace orvo::dynload {

// One function to resolve: its exported name and where its address goes.
struct Symbol {
  const char* name;
  void* target;                                 // the function pointer to fill
  void (*assign)(void* target, void* address);  // stores the address in it
};

// Opens `soname` (never closed: the process keeps it until it ends) and fills
// every slot. A missing library or function gives
// "failed to load <what>: <reason>" and leaves the slots untouched. Not
// synchronised: callers load once, under std::call_once.
Err Load(const char* what, const char* soname, std::span<const Symbol> symbols);

// The slot for a function pointer of any type.
template <class F>
Symbol Slot(const char* name, F*& fn) {
  return Symbol{name, &fn, [](void* target, void* address) {
                  *static_cast<F**>(target) = reinterpret_cast<F*>(address);
                }};
}

// A library's table of functions, opened on first use. `Api` is a struct of
// function pointers that names its library and its slots:
//   static constexpr const char* kWhat = "libcurl";  // for error texts
//   static constexpr const char* kSoname = "libcurl.so.4";
//   std::vector<Symbol> Slots();                     // one Slot per pointer
//   Err Init();                                      // optional: run once loaded
template <class Api>
class Library {
 public:
  // The table; its pointers are set once Load has succeeded.
  static Api& Table() {
    static auto* api = new Api;
    return *api;
  }

  // Opens the library, fills the table and runs Init on the first call
  // (once per process, safe from several threads); every call returns that
  // outcome.
  static Err Load() {
    static const auto* result = new Err(LoadTable());
    return *result;
  }

 private:
  static Err LoadTable() {
    Api& api = Table();
    if (Err e = dynload::Load(Api::kWhat, Api::kSoname, api.Slots())) return e;
    if constexpr (requires { api.Init(); }) return api.Init();
    return nullptr;
  }
};

}  // namespace orvo::dynload
