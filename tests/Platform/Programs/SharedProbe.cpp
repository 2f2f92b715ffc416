// A library the loader tests open: one exported answer.
extern "C" int SharedProbeAnswer() { return 42; }
