// Replaceable functions (std::function variables) and other process-wide
// slots put back after a test has swapped them.
#pragma once

#include <utility>

namespace orvo::base {

// Puts `value` in `slot` for the lifetime of the object, then restores what
// was there before.
template <class T>
class ScopedOverride {
 public:
  ScopedOverride(T& slot, T value) : slot_(slot), saved_(std::move(slot)) {
    slot_ = std::move(value);
  }
  // Keeps what `slot` holds now and puts it back at the end, whatever the
  // caller assigns to the slot meanwhile.
  explicit ScopedOverride(T& slot) : slot_(slot), saved_(slot) {}
  ~ScopedOverride() { slot_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& slot_;
  T saved_;
};

}  // namespace orvo::base
