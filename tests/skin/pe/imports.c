/* A DLL that imports from two libraries of the host, by name and by ordinal. */
#define EXPORT __declspec(dllexport)

int HostAdd(int a, int b);    /* host.dll, by name */
int HostScale(int value);     /* host.dll, ordinal 7 */
int HostNote(unsigned value); /* host.dll, by name; its answer is the entry point's */
int MoreValue(void);          /* more.dll, by name */

EXPORT int CallHost(int a, int b) { return HostScale(HostAdd(a, b)) + MoreValue(); }

/* The import address table slots themselves, for images that are mapped but never run. */
#ifdef _WIN64
#define SLOT(name) __asm__("__imp_" #name)
#else
#define SLOT(name) __asm__("__imp__" #name)
#endif
extern void* slotHostAdd SLOT(HostAdd);
extern void* slotHostScale SLOT(HostScale);
extern void* slotHostNote SLOT(HostNote);
extern void* slotMoreValue SLOT(MoreValue);

EXPORT void* const ImportSlots[4] = {&slotHostAdd, &slotHostScale, &slotHostNote, &slotMoreValue};

int __stdcall DllEntry(void* base, unsigned reason, void* reserved) {
    (void)base;
    (void)reserved;
    return HostNote(reason);
}
