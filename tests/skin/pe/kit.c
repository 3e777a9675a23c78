/* A stand-in skinning kit with the two functions the program calls; it reports every call. */
#define EXPORT __declspec(dllexport)

void HostKitEvent(int event, const void* data, int length, const char* text, int a, int b, int c);

EXPORT int __stdcall SkinH_AttachRes(const void* data, int length, const char* text, int a, int b,
                                     int c) {
    HostKitEvent(1, data, length, text, a, b, c);
    return 1;
}

EXPORT int __stdcall SkinH_Detach(void) {
    HostKitEvent(2, 0, 0, 0, 0, 0, 0);
    return 1;
}

int __stdcall DllEntry(void* base, unsigned reason, void* reserved) {
    (void)reserved;
    HostKitEvent(reason == 1 ? 10 : 11, base, 0, 0, 0, 0, 0);
    return 1;
}
