#include "bottom/f.h"

#include "e.h"
