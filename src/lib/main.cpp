#include "core/settings.h"
#include "lib/run.h"

int main() { return vl::run(vl::build_settings()); }
