// A library with a version script: two versions of one function (the old
// one kept for old binaries, the new one the default), a symbol only the
// newer version node exports, and internals the script hides.
__asm__(".symver vapi_old, vapi@VAPI_1");
__asm__(".symver vapi_new, vapi@@VAPI_2");

int vapi_old(void) { return 1; }
int vapi_new(void) { return 2; }
int vapi_only_in_2(void) { return 20; }
int vapi_hidden_helper(void) { return 99; }
int vapi_total(void) { return vapi_new() + vapi_only_in_2() + vapi_hidden_helper(); }
