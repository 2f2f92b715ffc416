// A legacy-format library lacking one of its ten names (MemFileCloseCreated).
#include "MemFile/MemFile.h"

extern "C" {
// This would grant every handle, so the 0 the loader test gets from its acquire shows that one
// missing name rejects the whole library instead of leaving nine functions bound. The extern "C"
// linkage keeps the names findable as plain symbols.
int32_t MemFileAcquireHandle(int32_t) { return 1; }
int32_t MemFileReleaseHandle(int32_t) { return 1; }
int32_t MemFileOpen(int32_t, const char*, int32_t*, double*, double*) { return 0; }
int32_t MemFileGetChannelInfo(int32_t, int32_t, int32_t*, int32_t*, char*, char*, char*, float*, float*, float*,
                              float*, uint8_t*) {
  return 0;
}
int32_t MemFileReadValue(int32_t, int64_t, double, float*, double*, double*, uint8_t*) { return 1; }
int32_t MemFileClose(int32_t) { return 1; }
int32_t MemFileCreateChannel(int32_t, int64_t, const char*, const char*, const char*, float, float, float, float,
                             uint8_t) {
  return 1;
}
int32_t MemFileCreate(int32_t, const char*, const char*, double) { return 1; }
int32_t MemFileWriteValue(int32_t, int64_t, float, double, uint8_t, int32_t) { return 1; }
}
