/*
 * Both functions have empty bodies, so calling them changes nothing.
 */
#include "Common/TPThreadMemCache.h"

void EnableThreadMemCache(bool) {}

void FlushThreadMemCache() {}
