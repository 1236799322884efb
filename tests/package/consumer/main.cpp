// A host outside the tree: includes everything the library exports, initializes it on its main
// thread, runs the null device until its timer has called the host a few times, and shuts down.
#include <zunaudiodevice/zunaudiodevice.h>

#include <zuncore/threads/eventloop.h>

#include <atomic>
#include <cstdio>

int main() {
    const auto rates = zunaudiodevice::GetStandardSampleRates();
    if (rates.size() != 24 || rates.front() != 6000.0f || rates.back() != 192000.0f) {
        std::printf("unexpected standard sample rates (%zu)\n", rates.size());
        return 1;
    }
    zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    zunaudiodevice::Initialize(16, 8192);
    if (!zunaudiodevice::IsInitialized() || !zunaudiodevice::IsNullAudioDevice(false)) {
        std::printf("the library did not start with the null device\n");
        return 1;
    }
    std::atomic<int> calls{0};
    {
        zunaudiodevice::AudioDeviceAccessorPtr device = zunaudiodevice::GetCurrentDevice();
        device->SetIOCallback([&calls](std::uint64_t, bool, bool) { ++calls; });
        device->Start();
        zuncore::threads::EventLoop::RunUntil([&calls] { return calls.load() >= 3; }, 20000);
        device->Stop();
        device->SetIOCallback({});
    }
    zunaudiodevice::Shutdown();
    if (calls.load() < 3) {
        std::printf("the null device called the host %d times\n", calls.load());
        return 1;
    }
    std::printf("null device ran %d blocks; %zu standard sample rates, %g to %g Hz\n", calls.load(), rates.size(),
                rates.front(), rates.back());
    return 0;
}
