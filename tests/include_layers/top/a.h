#pragma once
#include "bottom/e.h"
#include <vector>
