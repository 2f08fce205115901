// A private registry folder and copies of the test plugins with known modes,
// shared by the activation and trust tests.
#pragma once

#include "RunProgram.h"
#include "calculator.h"

#include <comrt/ComPtr.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using comrt::ComPtr;

// A private registry folder and copies of the test plugins with known modes.
class Activation : public testing::Test {
protected:
    // Sets up the folder, the environment variable and the plugin copy before joining COM, so a
    // test body can create objects at once.
    void SetUp() override
    {
        // mkdtemp replaces the six X letters in place, hence the mutable string. It creates the
        // folder with mode 0700, which the chmod below widens.
        std::string root = (fs::temp_directory_path() / "comrt-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(root.data()));
        m_root = root;
        ::chmod(m_root.c_str(), 0755);
        fs::create_directories(m_root / "registry");
        ::chmod((m_root / "registry").c_str(), 0755);
        ::setenv("COMRT_REGISTRY", (m_root / "registry").c_str(), 1);
        m_plugin = install(CALCULATOR_PLUGIN, "calculator.so");
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: COM is left while the plugin file and the registry folder still
        // exist.
        CoUninitialize();
        ::unsetenv("COMRT_REGISTRY");
        fs::remove_all(m_root);
    }

    fs::path install(const fs::path& from, const std::string& name)
    {
        const fs::path to = m_root / name;
        // Overwriting lets a test install the same name twice. The chmod that follows makes the
        // mode independent of the source file and the umask.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
        return to;
    }
    fs::path writeEntry(const CLSID& clsid, const std::string& body, mode_t mode = 0644)
    {
        // The class id in text form is the file name of the entry.
        const fs::path entry = m_root / "registry" / comrt::toString(clsid);
        // The temporary stream is closed at the end of this statement, so the body is written
        // before the mode changes, even to one that forbids writing.
        std::ofstream(entry) << body;
        ::chmod(entry.c_str(), mode);
        return entry;
    }
    HRESULT create(ComPtr<ICalculator>& out, DWORD context = CLSCTX_INPROC_SERVER)
    {
        return CoCreateInstance(CLSID_Calculator, nullptr, context, ICalculator::kIid, out.putVoid());
    }
    long liveInPlugin()
    {
        // RTLD_NOLOAD finds the library if it is already loaded and does not load it. The dlclose
        // returns just this handle's reference, so the call after it relies on the runtime still
        // holding the plugin.
        void* handle = dlopen(m_plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto live = reinterpret_cast<LiveObjectsFn>(dlsym(handle, "CalculatorLiveObjects"));
        dlclose(handle);
        return live ? live() : -1;
    }

    // Runs comreg with `args`: its exit status and all it printed.
    std::pair<int, std::string> comreg(const std::vector<std::string>& args, const RunOptions& options = {})
    {
        std::vector<std::string> argv = {m_comreg.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult run = runProgram(argv, options);
        return {run.status, std::move(run.output)};
    }

    fs::path m_root;
    fs::path m_plugin;
    fs::path m_comreg = COMREG;
};
