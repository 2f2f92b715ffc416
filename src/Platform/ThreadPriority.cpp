/*
 * Translates between the program's priority values and Linux scheduling, where a policy and a nice
 * value together express one priority. Setting picks the policy first and then, for SCHED_OTHER, a
 * nice value; reading checks the policy first and falls back to bands of nice values. Missing
 * privileges count as success throughout.
 */
#include "Platform/ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Nice values of the priorities that SCHED_OTHER expresses.
struct NiceLevel {
  int priority;
  int nice;
};

constexpr NiceLevel kNiceLevels[] = {
    {THREAD_PRIORITY_LOWEST, 10},   {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},    {THREAD_PRIORITY_ABOVE_NORMAL, -5},
    {THREAD_PRIORITY_HIGHEST, -10}, {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

bool IsRealtime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Lacking privileges is not a failure: the thread keeps its priority.
bool Succeeded(int result) { return result == 0 || errno == EPERM || errno == EACCES; }

}  // namespace

// -1 is a valid nice value as well as the error answer, so only errno, cleared beforehand, tells
// them apart.
int ProcessNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno == 0 ? nice : 0;
}

// The bands enclose the values of kNiceLevels, so a relative nice of 5 or -10 reads back as the
// below normal or highest it was set from.
int ThreadPriorityFromSchedule(int policy, int nice) {
  if (policy == SCHED_IDLE) return THREAD_PRIORITY_IDLE;
  if (IsRealtime(policy)) return THREAD_PRIORITY_TIME_CRITICAL;
  if (policy == SCHED_BATCH) return THREAD_PRIORITY_BACKGROUND;
  if (nice >= 8) return THREAD_PRIORITY_LOWEST;
  if (nice >= 3) return THREAD_PRIORITY_BELOW_NORMAL;
  if (nice >= -2) return THREAD_PRIORITY_NORMAL;
  if (nice >= -7) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (nice >= -15) return THREAD_PRIORITY_HIGHEST;
  return THREAD_PRIORITY_TIME_CRITICAL;
}

uint32_t PriorityClassFromSchedule(int policy, int nice) {
  if (IsRealtime(policy)) return PRIORITY_CLASS_REALTIME;
  if (policy == SCHED_IDLE || nice >= 15) return PRIORITY_CLASS_IDLE;
  if (nice >= 5) return PRIORITY_CLASS_BELOW_NORMAL;
  if (nice >= -4) return PRIORITY_CLASS_NORMAL;
  if (nice >= -14) return PRIORITY_CLASS_ABOVE_NORMAL;
  return PRIORITY_CLASS_HIGH;
}

bool PlatformSetThreadPriority(pid_t threadId, int priority) {
  const sched_param none{};
  if (priority == THREAD_PRIORITY_IDLE) return Succeeded(sched_setscheduler(threadId, SCHED_IDLE, &none));
  if (priority == THREAD_PRIORITY_BACKGROUND)
    return Succeeded(sched_setscheduler(threadId, SCHED_BATCH, &none));
  for (const NiceLevel& level : kNiceLevels) {
    if (level.priority != priority) continue;
    // The policy is reset first because the thread may still be SCHED_IDLE or SCHED_BATCH from an
    // earlier call.
    if (!Succeeded(sched_setscheduler(threadId, SCHED_OTHER, &none))) return false;
    // The sum is held in the valid range: lowest in a process with nice 15 gives 25, cut to 19.
    const int nice = priority == THREAD_PRIORITY_TIME_CRITICAL ? level.nice
                                                               : std::clamp(ProcessNice() + level.nice, -20, 19);
    // On Linux a thread ID given to PRIO_PROCESS changes that one thread and not the whole
    // process.
    return Succeeded(setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice));
  }
  return false;
}

bool ThreadInBackgroundMode() { return sched_getscheduler(0) == SCHED_BATCH; }
