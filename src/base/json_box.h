// A JSON value held behind a pointer, for records whose headers should not
// need the whole JSON library (base/json.h) only because one member is a
// free-form JSON value. It copies and moves as the value would; an empty box
// (also one moved from) holds JSON null.
#pragma once

#include <memory>

#include "base/json_fwd.h"

namespace orvo::base {

class JsonBox {
 public:
  JsonBox();
  // Holds `value`; implicit, so a JSON value can be assigned as it is.
  JsonBox(Json value);
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  // The value held; JSON null when none is.
  const Json& Get() const;

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace orvo::base
