// Declaring how an interface is marshalled, once, beside the interface: a list
// of its methods with their slots, and every slot of its table. The argument
// kinds follow from the C++ signatures, so the declaration cannot disagree
// with the interface:
//
//   struct IMy : IDispatch {
//       static constexpr IID kIid = comrt::guid("{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}");
//       virtual HRESULT STDMETHODCALLTYPE Add(int32_t a, int32_t b, int32_t* sum) = 0;
//       virtual HRESULT STDMETHODCALLTYPE Describe(BSTR* text) = 0;
//   };
//   using MyInterfaceMarshal = comrt::Marshal<IMy, 9,
//       comrt::Method<&IMy::Add, 7>,
//       comrt::Method<&IMy::Describe, 8>>;
//
//   void registerMine() { MyInterfaceMarshal::registerWithRuntime(); }
#pragma once

#include <comrt/com.h>

#include <array>
#include <cstdint>
#include <type_traits>

namespace comrt {

namespace marshal {

template <class T>
struct Kind {
    static_assert(sizeof(T) == 0, "this argument type cannot be marshalled");
};
template <>
struct Kind<int32_t> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_INT32, {}}; }
};
template <>
struct Kind<int64_t> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_INT64, {}}; }
};
template <>
struct Kind<BSTR> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_BSTR, {}}; }
};
template <>
struct Kind<LPCOLESTR> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_STRING, {}}; }
};
template <>
struct Kind<int32_t*> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_OUT_INT32, {}}; }
};
template <>
struct Kind<int64_t*> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_OUT_INT64, {}}; }
};
template <>
struct Kind<BSTR*> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_OUT_BSTR, {}}; }
};
template <class I>
requires std::is_base_of_v<IUnknown, I>
struct Kind<I*> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_INTERFACE, iidOf<I>()}; }
};
template <class I>
requires std::is_base_of_v<IUnknown, I>
struct Kind<I**> {
    static constexpr COMRT_ARG arg() { return {COMRT_ARG_INOUT_INTERFACE, iidOf<I>()}; }
};

template <class F>
struct Signature;
template <class I, class... Args>
struct Signature<HRESULT (I::*)(Args...)> {
    using Interface = I;
    static constexpr uint32_t count = sizeof...(Args);
    static constexpr COMRT_METHOD method(uint32_t slot)
    {
        static_assert(sizeof...(Args) <= COMRT_MAX_ARGS, "too many arguments to marshal");
        COMRT_METHOD m{slot, count, {}};
        uint32_t i = 0;
        ((m.args[i++] = Kind<Args>::arg()), ...);
        return m;
    }
};
template <class I, class... Args>
struct Signature<HRESULT (I::*)(Args...) noexcept> : Signature<HRESULT (I::*)(Args...)> {
};

} // namespace marshal

// One method: a pointer to it and its slot (its place in the vtable, counting
// IUnknown's three and IDispatch's four when the interface derives from it).
template <auto MemberFunction, uint32_t Slot>
struct Method {
    static constexpr auto member = MemberFunction;
    static constexpr uint32_t slot = Slot;
    static constexpr COMRT_METHOD describe() { return marshal::Signature<decltype(MemberFunction)>::method(Slot); }
};

template <class I, uint32_t SlotCount, class... Methods>
struct Marshal {
    using Interface = I;
    static constexpr std::array<COMRT_METHOD, sizeof...(Methods)> methods = {Methods::describe()...};
    static constexpr COMRT_INTERFACE description = {I::kIid, SlotCount, sizeof...(Methods),
                                                    sizeof...(Methods) ? methods.data() : nullptr};
    // Calls `f(member, slot)` for each declared method (the layout tests check the slots).
    template <class F>
    static void forEachMethod(F f)
    {
        (f(Methods::member, Methods::slot), ...);
    }
    static HRESULT registerWithRuntime() { return CoRegisterInterface(&description); }
};

} // namespace comrt
