// All shared records.
#pragma once

#include "models/component.h"
#include "models/package_interface.h"
#include "models/progress.h"
#include "models/release.h"
#include "models/response.h"
#include "models/v2.h"
