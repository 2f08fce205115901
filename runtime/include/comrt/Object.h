// The object base for components: one atomic count, QueryInterface from the list
// of implemented interfaces, and the only place where a component is deleted.
#pragma once

#include <comrt/ComPtr.h>
#include <comrt/com.h>

#include <atomic>
#include <cassert>
#include <concepts>
#include <new>
#include <tuple>
#include <utility>

namespace comrt {

namespace detail {
// True when `riid` names I or one of the interfaces it derives from.
template <class I>
constexpr bool answers(REFIID riid)
{
    if (riid == iidOf<I>())
        return true;
    if constexpr (HasBase<I>)
        return answers<typename I::Base>(riid);
    else if constexpr (requires { typename InterfaceTraits<I>::Base; })
        return answers<typename InterfaceTraits<I>::Base>(riid);
    else
        return false;
}
} // namespace detail

template <class... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0);
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) noexcept override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid == iidOf<IUnknown>()) {
            // One identity: IUnknown always comes from the first interface.
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            ((*object == nullptr && detail::answers<Interfaces>(riid) ? (void)(*object = static_cast<Interfaces*>(this))
                                                                      : (void)0),
             ...);
        }
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_count; }

    ULONG STDMETHODCALLTYPE Release() noexcept override
    {
        const ULONG count = --m_count;
        assert(count != static_cast<ULONG>(-1) && "Release below zero");
        if (count == 0) {
            // Keeps an AddRef/Release pair made by the destructor from deleting twice.
            m_count = 1;
            delete this;
        }
        return count;
    }

protected:
    Object() = default;
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    std::atomic<ULONG> m_count{1};
};

// For components whose interfaces derive from IDispatch: the four slots exist,
// but nothing is late-bound, so they answer E_NOTIMPL.
template <class... Interfaces>
class DispatchObject : public Object<Interfaces...> {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
};

// Creates a component and returns its first reference. Null when memory ran out.
template <class T, class... Args>
ComPtr<T> make(Args&&... args)
{
    return ComPtr<T>::attach(new (std::nothrow) T(std::forward<Args>(args)...));
}

} // namespace comrt
