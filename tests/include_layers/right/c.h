#pragma once
#include "bottom/d.h"
