#pragma once
// Moved; kept only until every include names the new place.
#include "base/launch_arguments.h"
