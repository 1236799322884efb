// The library's main thread is the thread that made the manager, even when another thread made an
// event loop first (and so is the core library's main thread): a member's rate change that arrives
// on that other thread is carried out on the library's main thread, not where it arrived.
#include "library/mainthread.h"
#include "stackedtestutil.h"

#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace zunaudiodevice;
using namespace zadtest;

namespace {

// A thread with an event loop of its own that runs what the test hands it.
class LoopThread {
public:
    LoopThread()
    {
        mThread = std::thread([this] {
            (void)zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
            std::unique_lock<std::mutex> lock(mMutex);
            mReady = true;
            mCv.notify_all();
            for (;;) {
                mCv.wait(lock, [&] { return mStop || mWork; });
                if (mWork) {
                    std::function<void()> work = std::move(mWork);
                    mWork = nullptr;
                    lock.unlock();
                    work();
                    lock.lock();
                    mDone = true;
                    mCv.notify_all();
                } else {
                    return;
                }
            }
        });
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [&] { return mReady; });
    }
    ~LoopThread()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
            mCv.notify_all();
        }
        mThread.join();
    }
    void Run(std::function<void()> work)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone = false;
        mWork = std::move(work);
        mCv.notify_all();
        mCv.wait(lock, [&] { return mDone; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::function<void()> mWork;
    bool mReady = false;
    bool mDone = false;
    bool mStop = false;
    std::thread mThread;
};

class LibraryMainThreadTest : public StackedFixture {
protected:
    void SetUp() override
    {
        // Only a process in which no thread has made an event loop yet shows the difference.
        if (zuncore::threads::GetMainThreadID() != 0)
            GTEST_SKIP() << "another test of this process made an event loop first";
        loopThread = std::make_unique<LoopThread>();
        StackedFixture::SetUp();
    }
    void TearDown() override
    {
        if (loopThread)
            StackedFixture::TearDown();
        loopThread.reset();
    }
    std::unique_ptr<LoopThread> loopThread;
};

TEST_F(LibraryMainThreadTest, IsTheThreadThatMadeTheManagerNotTheFirstThatMadeALoop)
{
    EXPECT_FALSE(zuncore::threads::CurrentThreadIsMainThread()) << "the other thread made the first loop";
    EXPECT_TRUE(OnLibraryMainThread());
    bool onMainThere = true;
    loopThread->Run([&] { onMainThere = OnLibraryMainThread(); });
    EXPECT_FALSE(onMainThere);

    ASSERT_EQ(Select(u"IN-A", u"OUT-A"), kNoError); // the output member is the master, 48000 Hz
    const TestAudioDevicePtr output = OutputMember();
    ASSERT_EQ(Stacked()->GetSampleRate(), 48000.0f);
    ASSERT_EQ(output->SetSampleRate(96000.0f), kNoError);
    loopThread->Run([&] { output->SendChange(AudioDevice::kSampleRateChanged, 96000); });
    EXPECT_EQ(Stacked()->GetSampleRate(), 48000.0f) << "not changed on the thread the message arrived on";
    Pump();
    EXPECT_EQ(Stacked()->GetSampleRate(), 96000.0f) << "changed by the library's main thread";
}

} // namespace
