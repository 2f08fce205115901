/*
 * Exercises object creation from the class id to the last Release, using the private registry
 * folder of the Activation fixture. Classes come from two sources: a registry entry that names a
 * plugin library, and a factory registered by the test process itself. Further tests run the
 * comreg program as a child process and check its exit status, its printed text and the effect on
 * later creations. Every test starts with its own empty registry folder and a thread that has
 * joined COM.
 */
#include "RegistryFixture.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using comrt::ComPtr;

namespace {

TEST_F(Activation, LoadsThePluginFromTheRegistryAndCallsIt)
{
    writeEntry(CLSID_Calculator, "library=" + m_plugin.string() + "\n");
    // The second round also allows a local server; the in-process plugin has to serve that request
    // too.
    for (DWORD context : {DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)}) {
        ComPtr<ICalculator> calc;
        ASSERT_EQ(create(calc, context), S_OK) << context;
        int32_t sum = 0;
        EXPECT_EQ(calc->Add(40, 2, &sum), S_OK);
        EXPECT_EQ(sum, 42);
        comrt::BStr text;
        EXPECT_EQ(calc->Describe(text.put()), S_OK);
        EXPECT_EQ(text.view(), u"Calc€");
        EXPECT_EQ(calc->Fail(u"jammed"), E_FAIL);
        // Fail leaves its description in the error record, which is taken here before further
        // calls are made.
        const auto info = comrt::takeErrorInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->description, u"jammed");
        // The plugin counts factories as well as calculators, so 1 also shows that the factory
        // used for creation was released.
        EXPECT_EQ(liveInPlugin(), 1) << "the factory is gone, the calculator lives";
        // Dropping the pointer inside the loop lets the next round start again from a count of 0.
        calc.reset();
        EXPECT_EQ(liveInPlugin(), 0) << "the last Release destroyed the object";
    }
}

TEST_F(Activation, ChecksItsArguments)
{
    writeEntry(CLSID_Calculator, "library=" + m_plugin.string() + "\n");
    void* out = nullptr;
    // Its address serves as a non-null outer pointer. It is no COM object, so the creation has to
    // be refused before a method is called on it.
    int outer = 0;
    EXPECT_EQ(CoCreateInstance(CLSID_Calculator, reinterpret_cast<IUnknown*>(&outer), CLSCTX_INPROC_SERVER,
                               ICalculator::kIid, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, ICalculator::kIid, nullptr), E_POINTER);
    EXPECT_EQ(CoCreateInstance(CLSID_Calculator, nullptr, 0x10, ICalculator::kIid, &out), E_INVALIDARG);
    // Starts out non-null, so the null seen afterwards must have been written by the failing call.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IClassFactory::kIid, &out),
              E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

struct ICounter : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{B0000000-0000-0000-0000-000000000001}");
};
constexpr CLSID CLSID_Counter = comrt::guid("{B0000000-0000-0000-0000-0000000000FF}");

// ICounter adds no methods of its own, so the base class supplies everything.
class Counter final : public comrt::Object<ICounter> {};

class CounterFactory final : public comrt::Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        // Counted before the outer check, so refused calls count as well.
        ++created;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The temporary owner lets go at the end of the statement. On success the reference added
        // by the query keeps the counter alive; on failure the counter is destroyed here.
        return comrt::make<Counter>()->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    int created = 0;
};

// Follows one factory through its registration. The class has no registry entry, so a successful
// creation can come from this factory alone.
TEST_F(Activation, RegisteredClassObjectsComeFirstUntilRevoked)
{
    auto factory = comrt::make<CounterFactory>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Counter, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    DWORD second = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_Counter, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG)
        << "a class id registered twice is diagnosed";
    ComPtr<ICounter> counter;
    // Registered for in-process use but asked for as a local server: the registered object is
    // expected to answer this request too.
    EXPECT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_LOCAL_SERVER, ICounter::kIid, counter.putVoid()), S_OK);
    EXPECT_TRUE(counter);
    EXPECT_EQ(factory->created, 1);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The first revoke uses up the cookie.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, ICounter::kIid, counter.putVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(Activation, RegistrationCommandRegistersListsAndUnregisters)
{
    auto run = [&](std::vector<std::string> args) {
        // The registry option goes in front of the subcommand and its arguments.
        args.insert(args.begin(), {"--registry", (m_root / "registry").string()});
        return comreg(args);
    };
    auto [code, text] = run({"register", m_plugin.string()});
    EXPECT_EQ(code, 0) << text;
    ComPtr<ICalculator> calc;
    EXPECT_EQ(create(calc), S_OK);
    std::tie(code, text) = run({"list"});
    EXPECT_NE(text.find(comrt::toString(CLSID_Calculator) + " library=" + m_plugin.string() + " [ok]"),
              std::string::npos)
        << text;
    // This plugin lacks the entry point, so registering it has to fail and name the missing
    // function.
    std::tie(code, text) = run({"register", install(NO_ENTRY_PLUGIN, "noentry.so").string()});
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("does not export DllGetClassObject"), std::string::npos) << text;
    // Unregistering takes the library's path, not a class id; the creation below then finds no
    // entry.
    std::tie(code, text) = run({"unregister", m_plugin.string()});
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(create(calc), REGDB_E_CLASSNOTREG);

    // A misspelt class id is refused, with the ids the library serves.
    std::tie(code, text) = run({"register", m_plugin.string(), "{0C3D5E7F-8192-4A3B-8C5D-6E7F8091A2B4}"});
    // The id passed ends in B4 where the served one ends in B3. The message must name both, so
    // that the slip can be seen.
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("{0C3D5E7F-8192-4A3B-8C5D-6E7F8091A2B4} is not served by " + m_plugin.string() +
                        "; it serves " + comrt::toString(CLSID_Calculator)),
              std::string::npos)
        << text;
    EXPECT_EQ(create(calc), REGDB_E_CLASSNOTREG) << "nothing was registered";
}

// Compares a plain listing with a system one while a user folder holds an entry. The child's HOME
// points into the fixture's folder, which keeps the real home folder out of the test.
TEST_F(Activation, SystemListingListsTheSystemFolderAlone)
{
    const fs::path mine = m_root / "home" / ".local" / "share" / "comrt" / "classes";
    fs::create_directories(mine);
    std::ofstream(mine / comrt::toString(CLSID_Calculator)) << "library=" << m_plugin.string() << "\n";
    const RunOptions asUser{.environment = {{"HOME", (m_root / "home").string()}, {"XDG_DATA_HOME", ""}}};
    ::unsetenv("COMRT_REGISTRY");
    // The variable was removed above because a child inherits our environment and would have been
    // sent to the fixture's registry.
    auto [code, text] = comreg({"list"}, asUser);
    EXPECT_NE(text.find(mine.string()), std::string::npos) << "a plain list shows the user's folder: " << text;
    std::tie(code, text) = comreg({"--system", "list"}, asUser);
    EXPECT_EQ(text.find(mine.string()), std::string::npos) << text;
}

} // namespace
