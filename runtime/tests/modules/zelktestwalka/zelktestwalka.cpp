// Test module "zelktestwalka": one of two modules that walk the group
// database at once.
#define ZELKTEST_WALK_NAME "zelktestwalka"
#include "walk_module.h"
