#pragma once
// Switches for the calling thread's cache of memory cells. Message threads switch theirs on
// while their loop runs and flush it when asked to (thread message TM_FLUSH_MEMCACHE).
// Until the cell pools keep per-thread caches, a thread has nothing to switch or flush.

// On: the calling thread starts caching cells; off: its cache is flushed and switched off.
void EnableThreadMemCache(bool on);
// Hands the calling thread's cached cells back to their pools.
void FlushThreadMemCache();
