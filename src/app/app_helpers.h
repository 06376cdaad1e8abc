#pragma once
// Moved; kept only until every include names the new place.
#include "base/app_helpers.h"
