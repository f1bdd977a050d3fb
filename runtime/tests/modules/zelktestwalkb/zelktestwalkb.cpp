// Test module "zelktestwalkb": one of two modules that walk the group
// database at once.
#define ZELKTEST_WALK_NAME "zelktestwalkb"
#include "walk_module.h"
