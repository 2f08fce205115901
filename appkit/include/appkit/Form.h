// A top-level window with the two construction hooks the utility overrides.
// The application object runs AfterConstruction once the controls exist and
// BeforeDestruction before they go (see Application::CreateForm).
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

namespace appkit {

class Form : public QWidget {
public:
    Form();
    ~Form() override;

    virtual void AfterConstruction() {}
    virtual void BeforeDestruction() {}

protected:
    // Centres the window on its screen the first time it is shown.
    void showEvent(QShowEvent* event) override;

    // Runs `handler` for `signal`; an exception it throws goes to the error box
    // instead of unwinding through Qt.
    template <class Sender, class Signal>
    void connectHandler(Sender* sender, Signal signal, std::function<void()> handler)
    {
        connect(sender, signal, this, [handler = std::move(handler)] { runGuarded(handler); });
    }

private:
    static void runGuarded(const std::function<void()>& handler);
    bool m_shown = false;
};

// Shows the busy cursor over every window of the program while it lives.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// Owns a form and destroys it the way the application object does: the
// tear-down hook first, then the window with its controls.
template <class F>
class FormHolder {
public:
    FormHolder() = default;
    explicit FormHolder(std::unique_ptr<F> form) : m_form(std::move(form)) {}
    template <class G>
    FormHolder(FormHolder<G>&& other) : m_form(other.release())
    {
    }
    FormHolder(FormHolder&& other) noexcept = default;
    FormHolder& operator=(FormHolder&& other) noexcept
    {
        reset();
        m_form = std::move(other.m_form);
        return *this;
    }
    ~FormHolder() { reset(); }

    void reset()
    {
        if (m_form) {
            m_form->BeforeDestruction();
            m_form.reset();
        }
    }
    // Gives the form up without running its hook.
    std::unique_ptr<F> release() { return std::move(m_form); }

    F* get() const { return m_form.get(); }
    F* operator->() const { return m_form.get(); }
    explicit operator bool() const { return m_form != nullptr; }

private:
    std::unique_ptr<F> m_form;
};

// Builds a form, runs its start-up hook once all controls exist, and hands it out.
template <class F>
FormHolder<F> createForm()
{
    FormHolder<F> form(std::make_unique<F>());
    form->AfterConstruction();
    return form;
}

} // namespace appkit
