#include "lib/run.h"
#include "lib/settings.h"

int main() { vl::run(vl::build_settings()); }
