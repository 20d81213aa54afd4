#pragma once
#include "right/c.h"
