/* A plugin written in plain C from the plugin writers' page alone: it proves the
 * vtable layout, the entry points and the runtime's exported functions. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
/* UTF-16 units have 16 bits, while wchar_t on Linux has 32, so wide literals would not fit. */
typedef uint16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef struct {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
} GUID;

/* Casting to the signed type makes codes with the top bit set negative, so failures are below zero
   while S_OK and S_FALSE are not. */
#define S_OK ((HRESULT)0)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define S_FALSE ((HRESULT)1)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)

/* From the runtime library. */
BSTR SysAllocString(const OLECHAR*);
typedef struct ICreateErrorInfo ICreateErrorInfo;
typedef struct IErrorInfo IErrorInfo;
HRESULT CreateErrorInfo(ICreateErrorInfo**);
HRESULT SetErrorInfo(ULONG, IErrorInfo*);

/* The order of the slots is the binary contract, since a call picks its function by position. The
   table is declared as far as SetDescription, the last method called here. */
struct ICreateErrorInfoVtbl {
    HRESULT (*QueryInterface)(ICreateErrorInfo*, const GUID*, void**);
    ULONG (*AddRef)(ICreateErrorInfo*);
    ULONG (*Release)(ICreateErrorInfo*);
    HRESULT (*SetGUID)(ICreateErrorInfo*, const GUID*);
    HRESULT (*SetSource)(ICreateErrorInfo*, OLECHAR*);
    HRESULT (*SetDescription)(ICreateErrorInfo*, OLECHAR*);
};
struct ICreateErrorInfo {
    const struct ICreateErrorInfoVtbl* vtbl;
};

static const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
/* The same id as ICalculator::kIid in calculator.h. The last two groups of the text, 9D6E and
   7F8091A2B3C4, form the eight bytes of Data4. */
static const GUID IID_ICalculator = {0x6B1F0C2E, 0x3D4A, 0x4B5C, {0x9D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4}};
static const GUID CLSID_Calculator = {0x0C3D5E7F, 0x8192, 0x4A3B, {0x8C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3}};

/* The fields take 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing raw bytes compares the
   ids. */
static int same(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

/* Raised after each successful malloc and lowered with each free; DllCanUnloadNow and
   CalculatorLiveObjects read it. */
static long g_live; /* calculators and factories alive */

typedef struct Calculator Calculator;
/* Three IUnknown slots and four IDispatch slots come first, which puts Add, Describe and Fail at
   7, 8 and 9, the numbers ICalculatorMarshal uses in calculator.h. */
struct CalculatorVtbl {
    HRESULT (*QueryInterface)(Calculator*, const GUID*, void**);
    ULONG (*AddRef)(Calculator*);
    ULONG (*Release)(Calculator*);
    HRESULT (*GetTypeInfoCount)(Calculator*, uint32_t*);
    HRESULT (*GetTypeInfo)(Calculator*, uint32_t, uint32_t, void**);
    HRESULT (*GetIDsOfNames)(Calculator*, const GUID*, OLECHAR**, uint32_t, uint32_t, int32_t*);
    HRESULT (*Invoke)(Calculator*, int32_t, const GUID*, uint32_t, uint16_t, void*, void*, void*, uint32_t*);
    HRESULT (*Add)(Calculator*, int32_t, int32_t, int32_t*);
    HRESULT (*Describe)(Calculator*, BSTR*);
    HRESULT (*Fail)(Calculator*, const OLECHAR*);
};
struct Calculator {
    /* Must stay the first member: a caller reads the table's address from the start of the object. */
    const struct CalculatorVtbl* vtbl;
    ULONG count;
};

/* The three interfaces form one chain of bases, so the same pointer serves for each id. Success
   adds a reference that the caller must release; an unknown id leaves null in the out-pointer. */
static HRESULT calcQueryInterface(Calculator* self, const GUID* iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!same(iid, &IID_IUnknown) && !same(iid, &IID_IDispatch) && !same(iid, &IID_ICalculator))
        return E_NOINTERFACE;
    *out = self;
    self->count++;
    return S_OK;
}
static ULONG calcAddRef(Calculator* self) { return ++self->count; }
static ULONG calcRelease(Calculator* self)
{
    /* The new count is kept in a local because the object may be freed before it is returned. */
    ULONG count = --self->count;
    if (count == 0) {
        free(self);
        g_live--;
    }
    return count;
}
/* This and the next three functions fill the IDispatch slots 3 to 6. They refuse the call and
   leave the out-parameters untouched. */
static HRESULT calcGetTypeInfoCount(Calculator* self, uint32_t* n)
{
    (void)self;
    (void)n;
    return E_NOTIMPL;
}
static HRESULT calcGetTypeInfo(Calculator* self, uint32_t i, uint32_t l, void** t)
{
    (void)self;
    (void)i;
    (void)l;
    (void)t;
    return E_NOTIMPL;
}
static HRESULT calcGetIDsOfNames(Calculator* self, const GUID* r, OLECHAR** n, uint32_t c, uint32_t l, int32_t* d)
{
    (void)self;
    (void)r;
    (void)n;
    (void)c;
    (void)l;
    (void)d;
    return E_NOTIMPL;
}
static HRESULT calcInvoke(Calculator* self, int32_t id, const GUID* r, uint32_t l, uint16_t f, void* p, void* v,
                          void* e, uint32_t* a)
{
    (void)self;
    (void)id;
    (void)r;
    (void)l;
    (void)f;
    (void)p;
    (void)v;
    (void)e;
    (void)a;
    return E_NOTIMPL;
}
static HRESULT calcAdd(Calculator* self, int32_t a, int32_t b, int32_t* sum)
{
    (void)self;
    if (!sum)
        return E_POINTER;
    *sum = a + b;
    return S_OK;
}
static HRESULT calcDescribe(Calculator* self, BSTR* text)
{
    /* Written as UTF-16 units, with 0x20AC for the euro sign, so the source file's encoding does
       not matter. The final 0 marks the end for SysAllocString. */
    static const OLECHAR kText[] = {'C', 'a', 'l', 'c', 0x20AC, 0};
    (void)self;
    if (!text)
        return E_POINTER;
    *text = SysAllocString(kText);
    /* The input is not null, so a null result means that memory ran out. On success the caller
       owns the string. */
    return *text ? S_OK : E_OUTOFMEMORY;
}
/* Publishes the description as the thread's error record and then fails on purpose. If the record
   cannot be made, the result is still E_FAIL, just without a description. */
static HRESULT calcFail(Calculator* self, const OLECHAR* description)
{
    ICreateErrorInfo* create = NULL;
    IErrorInfo* info = NULL;
    (void)self;
    if (CreateErrorInfo(&create) == S_OK) {
        /* The slot takes a non-const string, hence the cast. */
        create->vtbl->SetDescription(create, (OLECHAR*)description);
        if (create->vtbl->QueryInterface(create, &IID_IErrorInfo, (void**)&info) == S_OK) {
            /* SetErrorInfo takes a reference of its own, so ours is released right after.
               IErrorInfo has no table type here, so that line reads the table from the start of
               the object and calls slot 2, Release. */
            SetErrorInfo(0, info);
            ((ULONG(*)(IErrorInfo*))(((void**)*(void**)info)[2]))(info);
        }
        create->vtbl->Release(create);
    }
    return E_FAIL;
}

/* The entries are matched by position and must follow the order of the struct. */
static const struct CalculatorVtbl kCalculatorVtbl = {
    calcQueryInterface, calcAddRef, calcRelease, calcGetTypeInfoCount, calcGetTypeInfo,
    calcGetIDsOfNames,  calcInvoke, calcAdd,     calcDescribe,         calcFail,
};

typedef struct Factory Factory;
/* CreateInstance and LockServer follow the three IUnknown slots, at 3 and 4. */
struct FactoryVtbl {
    HRESULT (*QueryInterface)(Factory*, const GUID*, void**);
    ULONG (*AddRef)(Factory*);
    ULONG (*Release)(Factory*);
    HRESULT (*CreateInstance)(Factory*, void* outer, const GUID*, void**);
    HRESULT (*LockServer)(Factory*, int32_t);
};
struct Factory {
    const struct FactoryVtbl* vtbl;
    ULONG count;
};

static HRESULT factoryQueryInterface(Factory* self, const GUID* iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!same(iid, &IID_IUnknown) && !same(iid, &IID_IClassFactory))
        return E_NOINTERFACE;
    *out = self;
    self->count++;
    return S_OK;
}
static ULONG factoryAddRef(Factory* self) { return ++self->count; }
static ULONG factoryRelease(Factory* self)
{
    ULONG count = --self->count;
    if (count == 0) {
        free(self);
        g_live--;
    }
    return count;
}
static HRESULT factoryCreateInstance(Factory* self, void* outer, const GUID* iid, void** out)
{
    Calculator* calc;
    HRESULT hr;
    (void)self;
    if (!out)
        return E_POINTER;
    *out = NULL;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    calc = malloc(sizeof *calc);
    if (!calc)
        return E_OUTOFMEMORY;
    calc->vtbl = &kCalculatorVtbl;
    /* This first reference belongs to the function itself and is given back below. */
    calc->count = 1;
    g_live++;
    /* A known id raises the count to 2 and the release brings it back to 1, the caller's
       reference. An unknown id leaves it at 1, so the release frees the calculator and the error
       is returned. */
    hr = calcQueryInterface(calc, iid, out);
    calcRelease(calc);
    return hr;
}
static HRESULT factoryLockServer(Factory* self, int32_t lock)
{
    (void)self;
    (void)lock;
    return S_OK;
}

static const struct FactoryVtbl kFactoryVtbl = {
    factoryQueryInterface, factoryAddRef, factoryRelease, factoryCreateInstance, factoryLockServer,
};

/* Entry point through which the runtime gets a factory for a class id. Each successful call makes
   a new factory, which the caller owns. */
HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** out)
{
    Factory* factory;
    HRESULT hr;
    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!same(clsid, &CLSID_Calculator))
        return CLASS_E_CLASSNOTAVAILABLE;
    factory = malloc(sizeof *factory);
    if (!factory)
        return E_OUTOFMEMORY;
    factory->vtbl = &kFactoryVtbl;
    factory->count = 1;
    /* Factories count as live objects too, so the library reports itself as busy while one is
       held. */
    g_live++;
    /* Works as in factoryCreateInstance: a refused interface id frees the factory again. */
    hr = factoryQueryInterface(factory, iid, out);
    factoryRelease(factory);
    return hr;
}

/* Unloading while an object lives would take away the code its table points to. */
HRESULT DllCanUnloadNow(void) { return g_live == 0 ? S_OK : S_FALSE; }

/* Hands out the address of a static id, which the caller must not free and may use while the
   library stays loaded. */
HRESULT DllGetClassIds(const GUID** ids, ULONG* count)
{
    if (!ids || !count)
        return E_POINTER;
    *ids = &CLSID_Calculator;
    *count = 1;
    return S_OK;
}

/* Not static, so that dlsym can find it by name; the signature must match LiveObjectsFn in
   calculator.h. */
long CalculatorLiveObjects(void) { return g_live; }
