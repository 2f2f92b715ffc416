#pragma once
// The memory collector thread "StackMemCollector": at idle priority its timer
// drains the pools' batch lists, trims the block store and, every 2,000 ticks,
// asks every message thread and the main thread to hand back their cached cells.
// Started and stopped by the program's start-up and exit, on the main thread.

// Switches the main thread's cell cache on and starts the collector thread.
void StartMemCollector();
// Stops and joins the collector thread and switches the main thread's cache off.
void StopMemCollector();
