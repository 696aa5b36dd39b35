#include "dynload/dynload.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace orvo::dynload {

Err Load(const char* what, const char* soname, std::span<const Symbol> symbols) {
  // RTLD_LOCAL: the library's symbols are not offered to libraries loaded
  // later; the tool reaches them only through the slots.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    return errors::New(
        fmt::format("failed to load {}: {}", what, reason ? reason : "unknown error"));
  }
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const Symbol& s : symbols) {
    dlerror();
    void* address = dlsym(handle, s.name);
    if (!address) {
      const char* reason = dlerror();
      return errors::New(fmt::format(
          "failed to load {}: {}", what,
          reason ? std::string(reason) : fmt::format("{}: no function {}", soname, s.name)));
    }
    found.push_back(address);
  }
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i].assign(symbols[i].target, found[i]);
  return nullptr;
}

}  // namespace orvo::dynload
