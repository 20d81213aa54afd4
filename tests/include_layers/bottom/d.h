#pragma once
#include "../top/a.h"
