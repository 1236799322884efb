/*
 * Answers the ASIO driver methods from one engine class, and a template puts that engine behind an
 * interface with the same methods. A call on the wrapper goes straight to the engine object it
 * holds by value, and the engine's result comes straight back. The engine keeps the stream state
 * together: channels with two buffer halves, the host's callbacks, the position, the switch count
 * and a thread. The callbacks, position, count and running flag are atomics; the channel list,
 * size and buffer flag are plain and must not change while another thread uses them. As ASIO asks,
 * a host calls init first, creates buffers before start, and stops before disposing of them.
 */
#pragma once
// One object of the test driver (see testdriver.h): the driver's methods, answered from the
// configuration. The DLL wraps it in the driver's COM interface; the tests' fake driver list wraps
// it in the host layer's AsioDriver.
#include "asiodriver/testdriver.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace zadasio {

using zunaudiodevice::asio::ASIOBool;
using zunaudiodevice::asio::ASIOBufferInfo;
using zunaudiodevice::asio::ASIOCallbacks;
using zunaudiodevice::asio::ASIOChannelInfo;
using zunaudiodevice::asio::ASIOClockSource;
using zunaudiodevice::asio::ASIOError;
using zunaudiodevice::asio::ASIOSampleRate;
using zunaudiodevice::asio::ASIOSamples;
using zunaudiodevice::asio::ASIOTimeStamp;

// Cannot be copied: the object owns a thread and buffer memory whose addresses a host may hold, so
// there must be exactly one owner.
class Driver {
public:
    explicit Driver(std::int32_t classIndex);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();

    ASIOBool Init(void* systemReference);
    void GetDriverName(char* name);
    std::int32_t GetDriverVersion();
    void GetErrorMessage(char* text);
    ASIOError Start();
    ASIOError Stop();
    ASIOError GetChannels(std::int32_t* inputs, std::int32_t* outputs);
    ASIOError GetLatencies(std::int32_t* input, std::int32_t* output);
    ASIOError GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                            std::int32_t* granularity);
    ASIOError CanSampleRate(ASIOSampleRate rate);
    ASIOError GetSampleRate(ASIOSampleRate* rate);
    ASIOError SetSampleRate(ASIOSampleRate rate);
    ASIOError GetClockSources(ASIOClockSource* clocks, std::int32_t* count);
    ASIOError SetClockSource(std::int32_t index);
    ASIOError GetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time);
    ASIOError GetChannelInfo(ASIOChannelInfo* info);
    ASIOError CreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size, ASIOCallbacks* callbacks);
    ASIOError DisposeBuffers();
    ASIOError ControlPanel();
    ASIOError Future(std::int32_t selector, void* option);
    ASIOError OutputReady();

    // One buffer switch on the calling thread.
    ASIOError Switch(std::int32_t index, bool useTimeInfo);
    // Reads an atomic, so a test may poll the count from its own thread while switches happen on
    // another.
    std::int64_t SwitchCount() const { return mSwitches.load(); }
    std::int32_t ClassIndex() const { return mClassIndex; }
    // The host's callbacks, once createBuffers had them.
    const ASIOCallbacks* Callbacks() const { return mCallbacks.load(); }

private:
    struct Channel {
        bool input = false;
        std::int32_t number = 0;
        // Indexed by the buffer index of a switch, 0 or 1: in ASIO the host works on one half
        // while the driver plays or fills the other. Resizing a half can move its memory, so its
        // size has to stay fixed while a host holds the address.
        std::vector<unsigned char> halves[2];
    };

    ASIOError Enter(ZadAsioCall call);
    // The defaults let a method that has only a result to report leave out the argument, value and
    // pointer.
    void Leave(ZadAsioCall call, std::int32_t result, std::int32_t argument = 0, double value = 0,
               const void* pointer = nullptr);
    void RunInjections(ZadAsioCall call);
    void StopThread();
    void Run(double rate, bool useTimeInfo);

    const std::int32_t mClassIndex;
    std::vector<Channel> mChannels;
    bool mHasBuffers = false;
    std::int32_t mSize = 0;
    // Null until a host has handed over its callbacks, so a caller of Callbacks() has to test for
    // null. Only the pointer is held here, not a copy of the structure, which must therefore
    // outlive its use.
    std::atomic<const ASIOCallbacks*> mCallbacks{nullptr};
    std::atomic<std::int64_t> mPosition{0};
    std::atomic<std::int64_t> mSwitches{0};
    std::atomic<bool> mRunning{false};
    // A std::thread that is still joinable when it is destroyed or assigned over ends the process,
    // so it must be joined before either happens.
    std::thread mThread;
    // A plain C stream: nothing closes it when the object goes unless that is done explicitly.
    std::FILE* mOutput = nullptr;
};

// A driver object behind an interface with the driver's methods (the driver's COM interface, the
// host layer's AsioDriver): every method goes to the engine.
template <class Interface>
class EngineDriver : public Interface {
public:
    // Needs an Interface that can be default-constructed. Methods the interface has beyond the
    // driver's own, such as the reference counting of a COM interface, are left to a class derived
    // from this one.
    explicit EngineDriver(std::int32_t classIndex) : mEngine(classIndex) {}

    // The override on this and the following methods makes the build fail when a signature here
    // and one in Interface drift apart.
    ASIOBool Init(void* systemReference) override { return mEngine.Init(systemReference); }
    void GetDriverName(char* name) override { mEngine.GetDriverName(name); }
    std::int32_t GetDriverVersion() override { return mEngine.GetDriverVersion(); }
    void GetErrorMessage(char* text) override { mEngine.GetErrorMessage(text); }
    ASIOError Start() override { return mEngine.Start(); }
    ASIOError Stop() override { return mEngine.Stop(); }
    ASIOError GetChannels(std::int32_t* inputs, std::int32_t* outputs) override
    {
        return mEngine.GetChannels(inputs, outputs);
    }
    ASIOError GetLatencies(std::int32_t* input, std::int32_t* output) override
    {
        return mEngine.GetLatencies(input, output);
    }
    ASIOError GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                            std::int32_t* granularity) override
    {
        return mEngine.GetBufferSize(minimum, maximum, preferred, granularity);
    }
    ASIOError CanSampleRate(ASIOSampleRate rate) override { return mEngine.CanSampleRate(rate); }
    ASIOError GetSampleRate(ASIOSampleRate* rate) override { return mEngine.GetSampleRate(rate); }
    ASIOError SetSampleRate(ASIOSampleRate rate) override { return mEngine.SetSampleRate(rate); }
    ASIOError GetClockSources(ASIOClockSource* clocks, std::int32_t* count) override
    {
        return mEngine.GetClockSources(clocks, count);
    }
    ASIOError SetClockSource(std::int32_t index) override { return mEngine.SetClockSource(index); }
    ASIOError GetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time) override
    {
        return mEngine.GetSamplePosition(position, time);
    }
    ASIOError GetChannelInfo(ASIOChannelInfo* info) override { return mEngine.GetChannelInfo(info); }
    ASIOError CreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                            ASIOCallbacks* callbacks) override
    {
        return mEngine.CreateBuffers(infos, count, size, callbacks);
    }
    ASIOError DisposeBuffers() override { return mEngine.DisposeBuffers(); }
    ASIOError ControlPanel() override { return mEngine.ControlPanel(); }
    ASIOError Future(std::int32_t selector, void* option) override { return mEngine.Future(selector, option); }
    ASIOError OutputReady() override { return mEngine.OutputReady(); }

protected:
    // Protected so that a derived class can reach what is not forwarded, such as Switch,
    // SwitchCount and Callbacks.
    Driver mEngine;
};

} // namespace zadasio
