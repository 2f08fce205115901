// The interface of the test plugin, as a C++ caller sees it.
#pragma once

#include <comrt/Marshal.h>
#include <comrt/com.h>

struct ICalculator : IDispatch {
    using Base = IDispatch;
    static constexpr IID kIid = comrt::guid("{6B1F0C2E-3D4A-4B5C-9D6E-7F8091A2B3C4}");
    virtual HRESULT STDMETHODCALLTYPE Add(int32_t a, int32_t b, int32_t* sum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Describe(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fail(LPCOLESTR description) = 0;

protected:
    ~ICalculator() = default;
};

constexpr CLSID CLSID_Calculator = comrt::guid("{0C3D5E7F-8192-4A3B-8C5D-6E7F8091A2B3}");

// Exported by the test plugin besides the plugin entry points.
using LiveObjectsFn = long (*)();

using ICalculatorMarshal =
    comrt::Marshal<ICalculator, 10, comrt::Method<&ICalculator::Add, 7>, comrt::Method<&ICalculator::Describe, 8>,
                   comrt::Method<&ICalculator::Fail, 9>>;
