// The event loop on the Win32 message queue: the host's own pump runs the posts, and the loop's
// pump serves the thread's other windows.
#ifdef _WIN32

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

using namespace zuncore::threads;

namespace {

constexpr UINT kProbeMessage = WM_APP + 7;
constexpr UINT kSafetyMs = 20000;

std::atomic<int> sProbeMessages{0};

LRESULT CALLBACK ProbeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kProbeMessage) {
        ++sProbeMessages;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A message-only window of the test's own class on the calling thread.
class ProbeWindow {
public:
    ProbeWindow()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &ProbeWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"zuncore.test.ProbeWindow";
        RegisterClassExW(&wc);  // fails harmlessly when already registered
        mWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }
    ~ProbeWindow()
    {
        if (mWindow)
            DestroyWindow(mWindow);
    }
    HWND Get() const { return mWindow; }

private:
    HWND mWindow = nullptr;
};

// The host's pump: GetMessageW/DispatchMessageW until WM_QUIT; a thread timer ends a pump that
// would otherwise hang. Returns the quit code (-1 for the safety timer).
int RunHostPump()
{
    const UINT_PTR safety = SetTimer(nullptr, 0, kSafetyMs, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(-1); });
    MSG msg;
    int code = -2;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (msg.message == WM_QUIT)
        code = static_cast<int>(msg.wParam);
    KillTimer(nullptr, safety);
    return code;
}

TEST(WinEventLoop, MessageOnlyWindowOnTheLoopThreadGetsMessagesWhileTheLoopPumps)
{
    AdaptCurrentEventLoopAsExecutor(true);
    ProbeWindow window;
    ASSERT_TRUE(window.Get());
    sProbeMessages = 0;
    PostMessageW(window.Get(), kProbeMessage, 0, 0);
    std::thread([&] { PostMessageW(window.Get(), kProbeMessage, 0, 0); }).join();
    EXPECT_TRUE(EventLoop::RunUntil([] { return sProbeMessages == 2; }, kSafetyMs));
    // A sent message from another thread is served while the loop waits, too.
    std::thread([&] { SendMessageW(window.Get(), kProbeMessage, 0, 0); }).detach();
    EXPECT_TRUE(EventLoop::RunUntil([] { return sProbeMessages == 3; }, kSafetyMs));
}

TEST(WinEventLoop, TaskPostedFromAnotherThreadRunsThroughAPlainHostPump)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    bool ranOnThisThread = false;
    const DWORD self = GetCurrentThreadId();
    std::thread([&] {
        executor->Post([&] {
            ranOnThisThread = GetCurrentThreadId() == self;
            PostQuitMessage(7);
        });
    }).join();
    EXPECT_EQ(RunHostPump(), 7);
    EXPECT_TRUE(ranOnThisThread);
}

TEST(WinEventLoop, DelayedTaskRunsThroughAPlainHostPumpOnTheWindowTimer)
{
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    int order = 0;
    int first = 0;
    int second = 0;
    executor->Post([&] {
        second = ++order;
        PostQuitMessage(3);
    }, 40);
    executor->Post([&] { first = ++order; }, 20);
    EXPECT_EQ(RunHostPump(), 3);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(WinEventLoop, ManualClockAdvancedElsewhereWakesAPlainHostPump)
{
    ManualClock clock;
    ExecutorPtr executor = AdaptCurrentEventLoopAsExecutor(true);
    bool ran = false;
    executor->Post([&] {
        ran = true;
        PostQuitMessage(5);
    }, 2000);
    std::thread([&] { clock.Advance(2000); }).join();
    EXPECT_EQ(RunHostPump(), 5);
    EXPECT_TRUE(ran);
}

TEST(WinEventLoop, QuitMessageIsLeftForTheHostsLoop)
{
    AdaptCurrentEventLoopAsExecutor(true);
    PostQuitMessage(9);
    EventLoop::RunUntilIdle();
    EXPECT_FALSE(EventLoop::RunUntil([] { return false; }, 10));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 9u);
}

} // namespace

#endif // _WIN32
