// A library with a reference nothing provides: binding everything at load fails.
extern "C" int SharedProbeNowhere();
extern "C" int SharedProbeCallsNowhere() { return SharedProbeNowhere(); }
