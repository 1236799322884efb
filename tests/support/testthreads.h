#pragma once
// Thread helpers the concurrency tests share: a gate a callback waits at until the test opens it,
// a thread that runs a body over and over until it is stopped, and a manual clock moved while a
// worker waits. The waits are guards against a hang (20 s), never measurements.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zadtest {

class Gate {
public:
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mArrived;
        mCv.notify_all();
        mCv.wait(lock, [&] { return mOpen; });
    }
    // True once count callers have arrived.
    bool WaitArrived(int count = 1)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mArrived >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCv.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mArrived = 0;
    bool mOpen = false;
};

// Runs body on a thread of its own, round after round, until Stop (or destruction).
class RepeatingThread {
public:
    explicit RepeatingThread(std::function<void()> body) : mBody(std::move(body))
    {
        mThread = std::thread([this] {
            while (!mStop.load(std::memory_order_acquire)) {
                mBody();
                rounds.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    ~RepeatingThread() { Stop(); }
    RepeatingThread(const RepeatingThread&) = delete;
    RepeatingThread& operator=(const RepeatingThread&) = delete;

    void Stop()
    {
        mStop.store(true, std::memory_order_release);
        if (mThread.joinable())
            mThread.join();
    }
    // Waits until count more rounds have run from now; false after the guard.
    bool WaitForMoreRounds(int count)
    {
        const int target = rounds.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rounds.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return rounds.load() >= target;
    }

    std::atomic<int> rounds{0};

private:
    std::function<void()> mBody;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Moves a manual clock in 10 ms steps, without pumping, until finished() or limitMs passed; the
// milliseconds moved. A worker that posts a timeout at some step sees at least that timeout pass.
template <class ManualClock, class Finished>
unsigned AdvanceUntil(ManualClock& clock, Finished finished, unsigned limitMs)
{
    unsigned advancedMs = 0;
    while (!finished() && advancedMs < limitMs) {
        clock.Advance(10);
        advancedMs += 10;
        std::this_thread::yield();
    }
    return advancedMs;
}

} // namespace zadtest
