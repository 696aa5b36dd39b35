/*
 * Defines the special members where Json is complete, as unique_ptr needs to copy or delete the
 * value it owns.
 */
#include "base/json_box.h"

#include <utility>

#include "base/json.h"

namespace orvo::base {

JsonBox::JsonBox() = default;

JsonBox::JsonBox(Json value) : value_(std::make_unique<Json>(std::move(value))) {}

JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}

JsonBox::JsonBox(JsonBox&& other) noexcept = default;

JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}

JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;

JsonBox::~JsonBox() = default;

const Json& JsonBox::Get() const {
  // Built on first use and never deleted, so references to this shared null stay valid even during
  // static destruction.
  static const auto* null = new Json();
  return value_ ? *value_ : *null;
}

}  // namespace orvo::base
