#pragma once
// The legacy-format library's ten operations (libmemfile.so). Work goes through
// a handle 1..8: acquire, open or create, close, release. Each handle has its own
// lock, so different handles may be used from different threads at once. Times
// are days since 1899-12-30 00:00 in local time; texts are 8-bit and
// zero-terminated. The answers and the file layout: docs/legacy-format.md.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t MemFileAcquireHandle(int32_t handle);
int32_t MemFileReleaseHandle(int32_t handle);
int32_t MemFileOpen(int32_t handle, const char* path, int32_t* channelCount, double* startTime,
                    double* endTime);
int32_t MemFileGetChannelInfo(int32_t handle, int32_t index, int32_t* handleWord,
                              int32_t* specialHandleWord, char* name, char* unit, char* comment,
                              float* scaleMin, float* scaleMax, float* toleranceMin,
                              float* toleranceMax, uint8_t* digits);
int32_t MemFileReadValue(int32_t handle, int64_t channelKey, double time, float* value,
                         double* valueTime, double* step, uint8_t* state);
int32_t MemFileClose(int32_t handle);
int32_t MemFileCreateChannel(int32_t handle, int64_t channelId, const char* name,
                             const char* unit, const char* comment, float scaleMin,
                             float scaleMax, float toleranceMin, float toleranceMax,
                             uint8_t digits);
int32_t MemFileCreate(int32_t handle, const char* path, const char* comment, double startTime);
int32_t MemFileWriteValue(int32_t handle, int64_t channelId, float value, double time,
                          uint8_t state, int32_t count);
int32_t MemFileCloseCreated(int32_t handle, double endTime);

#ifdef __cplusplus
}
#endif
