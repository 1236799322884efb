#pragma once
// The COM interface of an ASIO driver on 64-bit Windows, binary-compatible with installed drivers:
// IUnknown, then the driver's methods in the order below, each in the platform's one x64 calling
// convention (a virtual call with the object first). A driver registers its class under
// HKCR\CLSID\{clsid}\InprocServer32 and under HKLM\SOFTWARE\ASIO\<name> (value "CLSID"); its
// interface identifier is its class identifier, so the host asks CoCreateInstance for
// (clsid, clsid).
//
// Needs <windows.h> first (win/common/winsdk.h in the library); the test driver includes it too.
#include <unknwn.h>

#include "asiohost/asiotypes.h"

namespace zunaudiodevice::win {

static_assert(sizeof(void*) == 8, "the 32-bit driver ABI calls these methods differently");

struct IAsioDriver : public IUnknown {
    virtual asio::ASIOBool Init(void* systemReference) = 0;
    virtual void GetDriverName(char* name) = 0;
    virtual std::int32_t GetDriverVersion() = 0;
    virtual void GetErrorMessage(char* text) = 0;
    virtual asio::ASIOError Start() = 0;
    virtual asio::ASIOError Stop() = 0;
    virtual asio::ASIOError GetChannels(std::int32_t* inputs, std::int32_t* outputs) = 0;
    virtual asio::ASIOError GetLatencies(std::int32_t* input, std::int32_t* output) = 0;
    virtual asio::ASIOError GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                                          std::int32_t* granularity) = 0;
    virtual asio::ASIOError CanSampleRate(asio::ASIOSampleRate rate) = 0;
    virtual asio::ASIOError GetSampleRate(asio::ASIOSampleRate* rate) = 0;
    virtual asio::ASIOError SetSampleRate(asio::ASIOSampleRate rate) = 0;
    virtual asio::ASIOError GetClockSources(asio::ASIOClockSource* clocks, std::int32_t* count) = 0;
    virtual asio::ASIOError SetClockSource(std::int32_t index) = 0;
    virtual asio::ASIOError GetSamplePosition(asio::ASIOSamples* position, asio::ASIOTimeStamp* time) = 0;
    virtual asio::ASIOError GetChannelInfo(asio::ASIOChannelInfo* info) = 0;
    virtual asio::ASIOError CreateBuffers(asio::ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                          asio::ASIOCallbacks* callbacks) = 0;
    virtual asio::ASIOError DisposeBuffers() = 0;
    virtual asio::ASIOError ControlPanel() = 0;
    virtual asio::ASIOError Future(std::int32_t selector, void* option) = 0;
    virtual asio::ASIOError OutputReady() = 0;
};

} // namespace zunaudiodevice::win
