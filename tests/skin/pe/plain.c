/* A DLL without imports: its own code, data, absolute addresses and a section without raw data. */
#define EXPORT __declspec(dllexport)

typedef int (*Op)(int, int);

static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
static int mul(int a, int b) { return a * b; }

EXPORT int Add(int a, int b) { return a + b; }

/* Six arguments: the last ones travel on the stack, so a wrong calling convention shows. */
EXPORT long long Mix(int a, int b, int c, int d, int e, int f) {
    return a + 10LL * b + 100LL * c + 1000LL * d + 10000LL * e + 100000LL * f;
}

EXPORT double Scale(double x, int n) { return x * n; }

/* Absolute addresses in data: each one needs a base relocation when the image moves. */
EXPORT const char* const Names[3] = {"alpha", "beta", "gamma"};
EXPORT Op Ops[3] = {add, sub, mul};

EXPORT int Apply(int i, int a, int b) { return Ops[i](a, b); }

/* No raw data: the loader provides these bytes, zeroed. */
EXPORT unsigned char Scratch[8192];

EXPORT int ScratchSum(void) {
    int sum = 0;
    for (int i = 0; i < (int)sizeof Scratch; ++i) sum += Scratch[i];
    return sum;
}

EXPORT void ScratchFill(int value) {
    for (int i = 0; i < (int)sizeof Scratch; ++i) Scratch[i] = (unsigned char)value;
}

static int attachCount;

EXPORT int AttachCount(void) { return attachCount; }

/* Filled by the entry point: the RVA of a name, as an export name table built at run time. */
extern const char imageBase __asm__(
#ifdef _WIN64
    "__ImageBase"
#else
    "___ImageBase"
#endif
);
static const char lateName[] = "LateExport";
EXPORT unsigned LateNames[1];

int __stdcall DllEntry(void* base, unsigned reason, void* reserved) {
    (void)base;
    (void)reserved;
    if (reason == 1) {
        ++attachCount;
        LateNames[0] = (unsigned)(lateName - &imageBase);
    }
    return 1;
}
