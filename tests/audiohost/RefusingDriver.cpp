// A plug-in library whose factory refuses every type it is asked for.
extern "C" __attribute__((visibility("default"))) void* Refusing_Create(void*, const void*) { return nullptr; }
