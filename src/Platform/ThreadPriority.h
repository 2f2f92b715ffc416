#pragma once
// Thread priorities and process priority classes as the program names them,
// mapped to Linux scheduling policies and nice values.
#include <sys/types.h>

#include <cstdint>

// Thread priority values.
enum : int {
  THREAD_PRIORITY_IDLE = -15,
  THREAD_PRIORITY_LOWEST = -2,
  THREAD_PRIORITY_BELOW_NORMAL = -1,
  THREAD_PRIORITY_NORMAL = 0,
  THREAD_PRIORITY_ABOVE_NORMAL = 1,
  THREAD_PRIORITY_HIGHEST = 2,
  THREAD_PRIORITY_TIME_CRITICAL = 15,
  THREAD_PRIORITY_BACKGROUND = -4,
};

// Process priority classes.
enum : uint32_t {
  PRIORITY_CLASS_IDLE = 0x40,
  PRIORITY_CLASS_BELOW_NORMAL = 0x4000,
  PRIORITY_CLASS_NORMAL = 0x20,
  PRIORITY_CLASS_ABOVE_NORMAL = 0x8000,
  PRIORITY_CLASS_HIGH = 0x80,
  PRIORITY_CLASS_REALTIME = 0x100,
};

// The priority value of a thread scheduled so: SCHED_IDLE idle, SCHED_FIFO and
// SCHED_RR time critical, SCHED_BATCH background; otherwise by nice value:
// 8 and above lowest, 3 to 7 below normal, -2 to 2 normal, -7 to -3 above
// normal, -15 to -8 highest, below -15 time critical.
// `nice` relative to the process's (ProcessNice): a thread set to normal in a process started
// with nice 5 reads as normal.
int ThreadPriorityFromSchedule(int policy, int nice);

// The process's own nice value: its main thread's, which no priority call changes. Thread
// priorities below time critical are set relative to it.
int ProcessNice();

// The priority class of a process whose main thread is scheduled so:
// SCHED_FIFO and SCHED_RR realtime, SCHED_IDLE idle; otherwise by nice value:
// 15 and above idle, 5 to 14 below normal, -4 to 4 normal, -14 to -5 above
// normal, below -14 high.
uint32_t PriorityClassFromSchedule(int policy, int nice);

// Schedules thread `threadId` (a kernel thread ID) for a priority value: idle
// as SCHED_IDLE, background as SCHED_BATCH, the others as SCHED_OTHER with
// nice 10, 5, 0, -5, -10 (lowest to highest) added to the process's nice value
// (its main thread's), and -20 for time critical. Raising a priority
// needs privileges; without them it is left as it is and that counts as done.
// False for an unknown value or thread.
bool PlatformSetThreadPriority(pid_t threadId, int priority);

// Whether the calling thread runs in background mode (the background priority,
// SCHED_BATCH).
bool ThreadInBackgroundMode();
