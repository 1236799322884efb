#pragma once
// The ASIO host layer: the list of registered drivers, the one driver that is loaded ("current"),
// and the free functions ASIOInit ... ASIOControlPanel that act on it.
//
// - One driver list is installed process-wide (SetAsioDriverList, or ScopedAsioDriverList in a
//   test); the free functions use the current driver of that list.
// - Every free function is safe without a list and without a current driver: it answers
//   kAsioErrorNotPresent and touches nothing. A null pointer argument answers
//   kAsioErrorInvalidParameter without calling the driver. Otherwise the driver's own answer comes
//   back unchanged; texts the driver writes (names, error messages) come back cut to their record
//   size and NUL-terminated.
// - One driver at a time: a load while a driver is current fails and keeps that driver. The
//   current driver is cleared before it is released, so a call made while it goes (from the
//   driver's own thread, say) finds no driver.
// - Drivers are loaded, called and released on the thread that loaded them, with two exceptions
//   the callbacks of a running driver need: ASIOOutputReady and ASIOGetSamplePosition, which the
//   buffer switch calls on the driver's thread.
#include "asiohost/asiotypes.h"

#include <zunaudiodevice/export.h>

#include <zuncore/utility/guid.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zunaudiodevice::asio {

// A loaded driver as the host layer calls it: the driver's methods in the driver ABI's order.
// Windows wraps the driver's COM object in one; the tests have a fake.
class AsioDriver {
public:
    virtual ~AsioDriver() = default;

    virtual ASIOBool Init(void* systemReference) = 0;
    virtual void GetDriverName(char* name) = 0;   // kAsioNameSize bytes
    virtual std::int32_t GetDriverVersion() = 0;
    virtual void GetErrorMessage(char* text) = 0; // kAsioErrorMessageSize bytes
    virtual ASIOError Start() = 0;
    virtual ASIOError Stop() = 0;
    virtual ASIOError GetChannels(std::int32_t* inputs, std::int32_t* outputs) = 0;
    virtual ASIOError GetLatencies(std::int32_t* input, std::int32_t* output) = 0;
    virtual ASIOError GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                                    std::int32_t* granularity) = 0;
    virtual ASIOError CanSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError GetSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError SetSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError GetClockSources(ASIOClockSource* clocks, std::int32_t* count) = 0;
    virtual ASIOError SetClockSource(std::int32_t index) = 0;
    virtual ASIOError GetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time) = 0;
    virtual ASIOError GetChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError CreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError DisposeBuffers() = 0;
    virtual ASIOError ControlPanel() = 0;
    virtual ASIOError Future(std::int32_t selector, void* option) = 0;
    virtual ASIOError OutputReady() = 0;
};

// The registered drivers, in the order of registration the system gives, and the current driver.
// An implementation lists the drivers (AddDriver, in its constructor) and creates one
// (CreateDriver); listing, cutting names, loading by name and releasing are the same for all.
class ZUNAUDIODEVICE_API AsioDrivers {
public:
    AsioDrivers();
    AsioDrivers(const AsioDrivers&) = delete;
    AsioDrivers& operator=(const AsioDrivers&) = delete;
    // Uninstalls itself when it is the process-wide list, then releases the current driver.
    virtual ~AsioDrivers();

    std::int32_t GetDriverCount() const noexcept;
    // The registered name of driver index, cut to kAsioNameSize - 1 bytes (never inside a UTF-8
    // sequence) and NUL-terminated. Past the end: false and "".
    bool GetDriverName(std::int32_t index, char (&name)[kAsioNameSize]) const noexcept;
    // The class identifier of driver index; false, out untouched, past the end or when the
    // registration has no usable one.
    bool GetDriverClassID(std::int32_t index, zuncore::utility::Guid& out) const noexcept;

    // Loads the first driver whose name (as GetDriverName gives it, or in full) equals name (UTF-8)
    // and makes it current. False when a driver is current already (it stays), when no driver has
    // that name, when that registration has no class identifier or when the driver cannot be made.
    bool LoadDriver(const char* name);
    // Loads driver index, as LoadDriver does, when its name equals name: of two registrations
    // whose cut names agree, the one meant.
    bool LoadDriverAt(std::int32_t index, const char* name);
    // Clears the current driver, then releases it. Nothing when there is none.
    void RemoveCurrentDriver() noexcept;
    // The current driver, null when there is none.
    AsioDriver* GetCurrentDriver() const noexcept { return mCurrent.load(std::memory_order_acquire); }

protected:
    // Appends a registration; classID null when it has none.
    void AddDriver(const std::string& name, const zuncore::utility::Guid* classID);
    // Makes the driver of registration index (which has classID); null when it cannot be made.
    virtual std::unique_ptr<AsioDriver> CreateDriver(std::int32_t index, const zuncore::utility::Guid& classID) = 0;

private:
    bool LoadEntry(std::int32_t index);

    struct Entry {
        std::string name;           // in full, UTF-8
        char listed[kAsioNameSize]; // cut
        bool hasClassID;
        zuncore::utility::Guid classID;
    };
    std::vector<Entry> mEntries;
    std::atomic<AsioDriver*> mCurrent{nullptr};
};

// The process-wide driver list (null: none). SetAsioDriverList returns the one it replaced.
ZUNAUDIODEVICE_API AsioDrivers* GetAsioDriverList() noexcept;
ZUNAUDIODEVICE_API AsioDrivers* SetAsioDriverList(AsioDrivers* list) noexcept;

// Installs a list for as long as it lives and puts the previous one back.
class ScopedAsioDriverList {
public:
    explicit ScopedAsioDriverList(AsioDrivers* list) noexcept : mPrevious(SetAsioDriverList(list)) {}
    ScopedAsioDriverList(const ScopedAsioDriverList&) = delete;
    ScopedAsioDriverList& operator=(const ScopedAsioDriverList&) = delete;
    ~ScopedAsioDriverList() { SetAsioDriverList(mPrevious); }

private:
    AsioDrivers* mPrevious;
};

// The interface version this host layer speaks (ASIODriverInfo::asioVersion).
inline constexpr std::int32_t kAsioHostInterfaceVersion = 2;

// Initializes the current driver with info->systemReference. ASE_OK: asioVersion, driverVersion
// and name are filled, errorMessage is "". A driver that refuses: kAsioErrorNotPresent with its
// error message in errorMessage.
ZUNAUDIODEVICE_API ASIOError ASIOInit(ASIODriverInfo* info);
// Releases the current driver (ASIODisposeBuffers and ASIOStop are the caller's, before).
ZUNAUDIODEVICE_API ASIOError ASIOExit();
ZUNAUDIODEVICE_API ASIOError ASIOStart();
ZUNAUDIODEVICE_API ASIOError ASIOStop();
ZUNAUDIODEVICE_API ASIOError ASIOGetChannels(std::int32_t* inputs, std::int32_t* outputs);
ZUNAUDIODEVICE_API ASIOError ASIOGetLatencies(std::int32_t* input, std::int32_t* output);
ZUNAUDIODEVICE_API ASIOError ASIOGetBufferSize(std::int32_t* minimum, std::int32_t* maximum,
                                               std::int32_t* preferred, std::int32_t* granularity);
ZUNAUDIODEVICE_API ASIOError ASIOCanSampleRate(ASIOSampleRate rate);
ZUNAUDIODEVICE_API ASIOError ASIOGetSampleRate(ASIOSampleRate* rate);
ZUNAUDIODEVICE_API ASIOError ASIOSetSampleRate(ASIOSampleRate rate);
// *count goes in as the room of clocks and comes back as the number filled (never more than the
// room); each name is NUL-terminated.
ZUNAUDIODEVICE_API ASIOError ASIOGetClockSources(ASIOClockSource* clocks, std::int32_t* count);
ZUNAUDIODEVICE_API ASIOError ASIOGetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time);
// info->channel and info->isInput go in; the name comes back NUL-terminated.
ZUNAUDIODEVICE_API ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info);
// count > 0 records, size frames per half. The driver keeps callbacks: the record must outlive
// the buffers.
ZUNAUDIODEVICE_API ASIOError ASIOCreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                               ASIOCallbacks* callbacks);
ZUNAUDIODEVICE_API ASIOError ASIODisposeBuffers();
// Opens the driver's own settings window.
ZUNAUDIODEVICE_API ASIOError ASIOControlPanel();
// ASE_OK when the driver supports the early output notification.
ZUNAUDIODEVICE_API ASIOError ASIOOutputReady();

} // namespace zunaudiodevice::asio
