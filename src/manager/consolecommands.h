#pragma once
// The library's debug-console commands: list and choose resamplers, select a device or a device
// pair by its running number, select a device by class identifier and percent-encoded UID, set the
// sample rate. Initialize registers them and the last Shutdown unregisters them.
#include <zunaudiodevice/export.h>

#include <zuncore/console/commandregistry.h>
#include <zuncore/utility/strings.h>

#include <cstdint>

namespace zunaudiodevice {

namespace ConsoleCommands {

// "zunaudiodevice.SelectDevice index"
class ZUNAUDIODEVICE_API SelectDevice : public zuncore::console::Command {
public:
    using Command::Command;
    ~SelectDevice() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

// "zunaudiodevice.SelectMultiDevice index index input_is_master"
class ZUNAUDIODEVICE_API SelectMultiDevice : public zuncore::console::Command {
public:
    using Command::Command;
    ~SelectMultiDevice() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

// "zunaudiodevice.GetResamplerList" (arguments ignored)
class ZUNAUDIODEVICE_API GetResamplerList : public zuncore::console::Command {
public:
    using Command::Command;
    ~GetResamplerList() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

// "zunaudiodevice.SetResampler index"
class ZUNAUDIODEVICE_API SetResampler : public zuncore::console::Command {
public:
    using Command::Command;
    ~SetResampler() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

// "IO.Audio.SetSampleRate <sample rate>"
class ZUNAUDIODEVICE_API SetSampleRate : public zuncore::console::Command {
public:
    using Command::Command;
    ~SetSampleRate() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

// "zunaudiodevice.SelectSingleDeviceAndSetSampleRate classID deviceUID sampleRate"
class ZUNAUDIODEVICE_API SelectSingleDeviceAndSetSampleRate : public zuncore::console::Command {
public:
    using Command::Command;
    ~SelectSingleDeviceAndSetSampleRate() override;
    void Execute(const zuncore::UTF16String& arguments, zuncore::console::ConsoleOutput& out) override;
};

} // namespace ConsoleCommands

// Registers the six commands in their fixed order (what Initialize does).
ZUNAUDIODEVICE_API void RegisterConsoleCommands();
// Unregisters the six commands in the same order (what the last Shutdown does).
ZUNAUDIODEVICE_API void UnregisterConsoleCommands();

// The device with running number index (from 1, over the devices of every class in class-list
// order, each class's devices in UID order): its class, UID and name. False when there is none.
ZUNAUDIODEVICE_API bool FindDeviceByIndex(int index, std::uint32_t& classId, zuncore::UTF16String& deviceUID,
                                          zuncore::UTF16String& deviceName);

// Every "%" and the up to two characters after it become one byte: their value as a narrow string
// stream reads it in hexadecimal ("4G" gives 4), 0 when it reads nothing. Decoded bytes are never
// read again.
ZUNAUDIODEVICE_API zuncore::UTF8String PercentDecode(const zuncore::UTF8String& text);
// PercentDecode of the UTF-8 form of uid.
ZUNAUDIODEVICE_API zuncore::UTF16String DecodeDeviceUID(const zuncore::UTF16String& uid);

// A console index: the number of the token truncated toward zero; false (no index) when the token
// is no number or the value lies outside the int range.
ZUNAUDIODEVICE_API bool ParseConsoleIndex(const zuncore::UTF16String& token, int& index);
// A console sample rate: false unless the token is a number that gives a finite positive float.
ZUNAUDIODEVICE_API bool ParseConsoleSampleRate(const zuncore::UTF16String& token, float& rate);

} // namespace zunaudiodevice
