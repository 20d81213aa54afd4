#include "lib/run.h"
#include "lib/settings.h"

int main() { return vl::run(vl::build_settings()); }
