// The one counted reference: empty or holding one object. Copying adds a
// reference, destruction and reset drop one; taking over an existing reference
// is spelled out (attach), never implied by a conversion.
#pragma once

#include <comrt/com.h>

#include <type_traits>
#include <utility>

namespace comrt {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares `object`: adds a reference of its own.
    explicit ComPtr(T* object) : m_ptr(object)
    {
        if (m_ptr)
            m_ptr->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.m_ptr) {}
    ComPtr(ComPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    // From a reference to a derived type (an object to one of its interfaces).
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
    noexcept : m_ptr(other.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& other)
    {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    // Takes over a reference the caller already owns (no AddRef).
    static ComPtr attach(T* object)
    {
        ComPtr p;
        p.m_ptr = object;
        return p;
    }
    // Hands the reference over to the caller (no Release).
    [[nodiscard]] T* detach() { return std::exchange(m_ptr, nullptr); }

    void reset()
    {
        // Cleared before Release so that a re-entrant call sees an empty reference.
        if (T* old = std::exchange(m_ptr, nullptr))
            old->Release();
    }
    void swap(ComPtr& other) noexcept { std::swap(m_ptr, other.m_ptr); }

    // For an out-argument: releases the old object first, then the callee writes.
    T** put()
    {
        reset();
        return &m_ptr;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    // For an in/out argument: the callee may release what it gets and leave another object.
    T** inout() { return &m_ptr; }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Queries another interface; the status says whether it is offered.
    template <class U>
    HRESULT as(ComPtr<U>& out) const
    {
        if (!m_ptr) {
            out.reset();
            return E_POINTER;
        }
        return m_ptr->QueryInterface(iidOf<U>(), out.putVoid());
    }
    // The same, as a value: empty when the interface is not offered.
    template <class U>
    ComPtr<U> as() const
    {
        ComPtr<U> out;
        as(out);
        return out;
    }

private:
    T* m_ptr = nullptr;
};

} // namespace comrt
