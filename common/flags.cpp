/*
 * Holds both switches' start values: debug mode off, and local-only listening on.
 */
#include "common/flags.h"

int debugMode = 0;
int localOnly = 1;
