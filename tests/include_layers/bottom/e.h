#pragma once
#include "bottom/f.h"
