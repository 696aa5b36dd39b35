// The nested-value helpers of base/json_record.h under the names the records
// still written by hand use.
#pragma once

#include "base/json_record.h"

namespace orvo::models {

using base::ListToJson;
using base::ReadList;
using base::ReadRecord;
using base::ReadTable;
using base::ReadTime;
using base::TableToJson;

}  // namespace orvo::models
