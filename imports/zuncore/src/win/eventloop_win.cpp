// Event loop on the thread's message queue: a message-only window that a wake message and a
// window timer reach, so any message pump of the thread runs the loop's tasks.
#include <zuncore/threads/clock.h>

#include "../eventloop_internal.h"

#include <algorithm>
#include <stdexcept>

namespace zuncore::threads::detail {
namespace {

constexpr UINT kWakeMessage = WM_APP + 0x3A1;
constexpr UINT_PTR kTimerId = 1;
const wchar_t kWindowClassName[] = L"zuncore.EventLoopWindow";

LRESULT CALLBACK LoopWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kWakeMessage || message == WM_TIMER) {
        auto* core = reinterpret_cast<LoopCore*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (core)
            core->OnWindowMessage(message, wParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HINSTANCE ThisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LoopWindowProc), &module);
    return module;
}

ATOM WindowClass()
{
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &LoopWindowProc;
        wc.hInstance = ThisModule();
        wc.lpszClassName = kWindowClassName;
        return RegisterClassExW(&wc);
    }();
    return atom;
}

// Milliseconds for a wait or a timer: rounded up, so a task is never woken for too early.
DWORD ToMilliseconds(std::uint64_t nanos)
{
    if (nanos == UINT64_MAX)
        return INFINITE;
    const std::uint64_t ms = (nanos + 999999u) / 1000000u;
    return static_cast<DWORD>(std::min<std::uint64_t>(ms, 0x7FFFFFFFu));
}

} // namespace

void LoopCore::PlatformOpen()
{
    const ATOM atom = WindowClass();
    if (atom)
        mWindow = CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    if (!mWindow)
        throw std::runtime_error("zuncore::threads: the event loop window could not be created");
    SetWindowLongPtrW(mWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void LoopCore::PlatformClose()
{
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::swap(window, mWindow);
    }
    if (window) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (std::this_thread::get_id() == mOwner)
            DestroyWindow(window);  // otherwise the system destroys it with its thread
    }
}

void LoopCore::WakeLocked() noexcept
{
    if (mWindow && !mWakePending.exchange(true)) {
        if (!PostMessageW(mWindow, kWakeMessage, 0, 0))
            mWakePending = false;  // queue full: the next post tries again
    }
}

void LoopCore::PlatformPosted(bool earliest)
{
    // A later task is covered by the timer armed for the earliest one.
    if (earliest)
        WakeLocked();
}

void LoopCore::OnClockChanged() noexcept
{
    std::lock_guard<std::mutex> lock(mMutex);
    WakeLocked();
}

void LoopCore::OnWindowMessage(UINT message, WPARAM wParam)
{
    if (message == kWakeMessage)
        mWakePending = false;
    else if (wParam != kTimerId)
        return;
    RunDue(false);
    Rearm();
}

void LoopCore::Rearm()
{
    std::uint64_t due = 0;
    const bool pending = NextDue(due);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mWindow)
        return;
    if (!pending || Clock::IsManual()) {
        // A manual clock wakes the loop itself when it moves.
        if (mTimerArmed) {
            KillTimer(mWindow, kTimerId);
            mTimerArmed = false;
        }
        return;
    }
    const std::uint64_t now = Clock::NowNanos();
    if (due <= now) {
        WakeLocked();
        return;
    }
    SetTimer(mWindow, kTimerId, std::max<DWORD>(ToMilliseconds(due - now), USER_TIMER_MINIMUM), nullptr);
    mTimerArmed = true;
}

std::uint64_t LoopCore::WakeToken() { return 0; }

std::size_t LoopCore::Pump(std::uint64_t waitNanos, std::uint64_t, bool& quit)
{
    quit = false;
    MSG msg;
    if (waitNanos > 0 && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE))
        MsgWaitForMultipleObjectsEx(0, nullptr, ToMilliseconds(waitNanos), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    std::size_t dispatched = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Leave it to the host's own loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            quit = true;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++dispatched;
    }
    return dispatched;
}

} // namespace zuncore::threads::detail

namespace zuncore::threads::detail {
namespace {

// The loop slot lives in fiber-local storage, whose callback runs on the ending thread. (A
// thread_local with a destructor is not dependable in a mingw DLL: it may run after the
// thread's emulated TLS storage went.)
void WINAPI OnThreadEnd(void* data);

DWORD SlotIndex()
{
    static const DWORD index = FlsAlloc(&OnThreadEnd);
    return index;
}

// Set while a slot is being closed, so that code run by the closing finds that slot.
DWORD ClosingIndex()
{
    static const DWORD index = TlsAlloc();
    return index;
}

void WINAPI OnThreadEnd(void* data)
{
    if (!data)
        return;
    auto* slot = static_cast<std::shared_ptr<LoopCore>*>(data);
    const DWORD closing = ClosingIndex();
    if (closing != TLS_OUT_OF_INDEXES)
        TlsSetValue(closing, slot);
    CloseThreadLoop(slot);
    if (closing != TLS_OUT_OF_INDEXES)
        TlsSetValue(closing, nullptr);
}

} // namespace

std::shared_ptr<LoopCore>* CurrentThreadLoopSlot(bool create)
{
    const DWORD closing = ClosingIndex();
    if (closing != TLS_OUT_OF_INDEXES) {
        if (void* p = TlsGetValue(closing))
            return static_cast<std::shared_ptr<LoopCore>*>(p);
    }
    const DWORD index = SlotIndex();
    if (index == FLS_OUT_OF_INDEXES)
        throw std::runtime_error("zuncore::threads: no fiber-local storage for the event loop");
    auto* slot = static_cast<std::shared_ptr<LoopCore>*>(FlsGetValue(index));
    if (!slot && create) {
        slot = new std::shared_ptr<LoopCore>();
        FlsSetValue(index, slot);
    }
    return slot;
}

} // namespace zuncore::threads::detail
