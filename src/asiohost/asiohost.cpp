// The portable part of the ASIO host layer: the driver list's bookkeeping and the free functions.
#include "asiohost/asiohost.h"

#include <algorithm>
#include <cstring>

namespace zunaudiodevice::asio {

namespace {

// The one list that the free functions below work on. The pointer does not own it: whoever made
// the list keeps it alive while it is installed.
std::atomic<AsioDrivers*> sDriverList{nullptr};

// Null when no list is installed or the list has no driver loaded. The pointer carries no
// reference, so the driver must not be removed while a caller still uses it.
AsioDriver* CurrentDriver() noexcept
{
    AsioDrivers* list = sDriverList.load(std::memory_order_acquire);
    return list ? list->GetCurrentDriver() : nullptr;
}

// Room for what a driver writes into a text of the record sizes, and then some: a driver that
// writes past the size it was given lands here, not in the caller's record.
constexpr std::size_t kDriverTextRoom = 512;

// At most size - 1 bytes of text (up to its first NUL within room bytes), then NUL.
void CopyText(char* out, std::size_t size, const char* text, std::size_t room) noexcept
{
    // Stops at the NUL, at room or at size - 1, whichever comes first, and zeros the rest, so no
    // old bytes stay behind the text. With size 32, a text of 40 characters gives 31 and a NUL.
    std::size_t n = 0;
    while (n < room && n + 1 < size && text[n] != '\0')
        ++n;
    std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
}

// Makes the fixed-size form of a name that callers see. The entry keeps the full name beside it,
// and loading accepts either.
void CutName(const std::string& name, char (&out)[kAsioNameSize]) noexcept
{
    std::size_t n = std::min(name.size(), kAsioNameSize - 1);
    if (n < name.size()) {
        // The cut falls inside a UTF-8 sequence when the first byte left out continues one.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u)
            --n;
    }
    std::memset(out, 0, kAsioNameSize);
    std::memcpy(out, name.data(), n);
}

} // namespace

// --- the driver list ------------------------------------------------------------------------------

AsioDrivers::AsioDrivers() = default;

AsioDrivers::~AsioDrivers()
{
    AsioDrivers* self = this;
    // Uninstalls this list only if it is still the installed one; a list installed since stays.
    // The exchange writes the found pointer into its first argument on failure, hence the local
    // copy. It comes before the driver is deleted, so the free functions no longer reach this list
    // by then.
    sDriverList.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    RemoveCurrentDriver();
}

std::int32_t AsioDrivers::GetDriverCount() const noexcept { return static_cast<std::int32_t>(mEntries.size()); }

bool AsioDrivers::GetDriverName(std::int32_t index, char (&name)[kAsioNameSize]) const noexcept
{
    if (index < 0 || index >= GetDriverCount()) {
        name[0] = '\0';
        return false;
    }
    // The whole array can be copied because the listed name is padded with zeros to its full size.
    std::memcpy(name, mEntries[static_cast<std::size_t>(index)].listed, kAsioNameSize);
    return true;
}

bool AsioDrivers::GetDriverClassID(std::int32_t index, zuncore::utility::Guid& out) const noexcept
{
    // On false, for a bad index or an entry without an identifier, out is left unchanged.
    if (index < 0 || index >= GetDriverCount())
        return false;
    const Entry& entry = mEntries[static_cast<std::size_t>(index)];
    if (!entry.hasClassID)
        return false;
    out = entry.classID;
    return true;
}

bool AsioDrivers::LoadDriver(const char* name)
{
    // One driver at a time: the current one has to be removed before another is loaded.
    if (!name || GetCurrentDriver())
        return false;
    for (std::size_t i = 0; i < mEntries.size(); ++i) {
        const Entry& entry = mEntries[i];
        // The first match decides. If it fails to load, later entries of the same name are not
        // tried; LoadDriverAt can reach those by index.
        if (entry.name == name || std::strcmp(entry.listed, name) == 0)
            return LoadEntry(static_cast<std::int32_t>(i));
    }
    return false;
}

bool AsioDrivers::LoadDriverAt(std::int32_t index, const char* name)
{
    if (!name || GetCurrentDriver() || index < 0 || index >= GetDriverCount())
        return false;
    const Entry& entry = mEntries[static_cast<std::size_t>(index)];
    // The index tells entries of the same name apart, and the name must still match, so an index
    // from a different list does not load the wrong driver.
    if (entry.name != name && std::strcmp(entry.listed, name) != 0)
        return false;
    return LoadEntry(index);
}

// Both callers have checked the index and that no driver is current. This matters because the
// store below replaces the pointer without deleting what it held.
bool AsioDrivers::LoadEntry(std::int32_t index)
{
    const Entry& entry = mEntries[static_cast<std::size_t>(index)];
    if (!entry.hasClassID)
        return false;
    std::unique_ptr<AsioDriver> driver = CreateDriver(index, entry.classID);
    if (!driver)
        return false;
    // The list owns the driver from here on, through a raw pointer that RemoveCurrentDriver
    // deletes.
    mCurrent.store(driver.release(), std::memory_order_release);
    return true;
}

// The exchange hands the pointer to one caller only, so two calls cannot delete the same driver.
// With none loaded it deletes null, which does nothing.
void AsioDrivers::RemoveCurrentDriver() noexcept
{
    // Cleared first: whatever runs while the driver goes finds no driver.
    delete mCurrent.exchange(nullptr, std::memory_order_acq_rel);
}

// Entries keep the order in which they are added, and that order is their index. Duplicate names
// are kept. An entry with a null classID is listed but cannot be loaded.
void AsioDrivers::AddDriver(const std::string& name, const zuncore::utility::Guid* classID)
{
    Entry entry;
    entry.name = name;
    CutName(name, entry.listed);
    entry.hasClassID = classID != nullptr;
    if (classID)
        entry.classID = *classID;
    mEntries.push_back(std::move(entry));
}

AsioDrivers* GetAsioDriverList() noexcept { return sDriverList.load(std::memory_order_acquire); }

// Returns the list installed before, so a caller can put it back. Neither list is deleted, and
// null uninstalls.
AsioDrivers* SetAsioDriverList(AsioDrivers* list) noexcept
{
    return sDriverList.exchange(list, std::memory_order_acq_rel);
}

// --- the free functions ---------------------------------------------------------------------------

ASIOError ASIOInit(ASIODriverInfo* info)
{
    // The driver is looked up before the arguments are checked, so with no driver even a null info
    // gives the not-present error. The functions below with pointer arguments keep this order.
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!info)
        return kAsioErrorInvalidParameter;
    char text[kDriverTextRoom] = {};
    // A failed start fills in only the error message; the versions and the name stay as they were.
    // The driver also stays loaded, so it still has to be removed with ASIOExit before another can
    // be loaded.
    if (driver->Init(info->systemReference) == kAsioFalse) {
        driver->GetErrorMessage(text);
        CopyText(info->errorMessage, sizeof info->errorMessage, text, sizeof text);
        return kAsioErrorNotPresent;
    }
    info->asioVersion = kAsioHostInterfaceVersion;
    info->driverVersion = driver->GetDriverVersion();
    driver->GetDriverName(text);
    CopyText(info->name, sizeof info->name, text, sizeof text);
    std::memset(info->errorMessage, 0, sizeof info->errorMessage);
    return ASE_OK;
}

ASIOError ASIOExit()
{
    AsioDrivers* list = sDriverList.load(std::memory_order_acquire);
    if (!list || !list->GetCurrentDriver())
        return kAsioErrorNotPresent;
    // This deletes the driver, so LoadDriver and ASIOInit are needed before it can be used again.
    // Buffers are not stopped or disposed of here; that is for the caller to do first.
    list->RemoveCurrentDriver();
    return ASE_OK;
}

ASIOError ASIOStart()
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->Start() : kAsioErrorNotPresent;
}

ASIOError ASIOStop()
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->Stop() : kAsioErrorNotPresent;
}

ASIOError ASIOGetChannels(std::int32_t* inputs, std::int32_t* outputs)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!inputs || !outputs)
        return kAsioErrorInvalidParameter;
    return driver->GetChannels(inputs, outputs);
}

ASIOError ASIOGetLatencies(std::int32_t* input, std::int32_t* output)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!input || !output)
        return kAsioErrorInvalidParameter;
    return driver->GetLatencies(input, output);
}

ASIOError ASIOGetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                            std::int32_t* granularity)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!minimum || !maximum || !preferred || !granularity)
        return kAsioErrorInvalidParameter;
    return driver->GetBufferSize(minimum, maximum, preferred, granularity);
}

ASIOError ASIOCanSampleRate(ASIOSampleRate rate)
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->CanSampleRate(rate) : kAsioErrorNotPresent;
}

ASIOError ASIOGetSampleRate(ASIOSampleRate* rate)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!rate)
        return kAsioErrorInvalidParameter;
    return driver->GetSampleRate(rate);
}

ASIOError ASIOSetSampleRate(ASIOSampleRate rate)
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->SetSampleRate(rate) : kAsioErrorNotPresent;
}

ASIOError ASIOGetClockSources(ASIOClockSource* clocks, std::int32_t* count)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    // count goes both ways: on entry the room in clocks, on return the number of records to use.
    if (!clocks || !count || *count < 1)
        return kAsioErrorInvalidParameter;
    // The room is remembered because the driver may answer with more than it was given. With room
    // for 4, an answer of 6 becomes 4 and -1 becomes 0, so the loop below and the caller stay
    // inside the array.
    const std::int32_t room = *count;
    std::int32_t reported = room;
    const ASIOError result = driver->GetClockSources(clocks, &reported);
    *count = std::clamp(reported, 0, room);
    // Names are terminated only on success, since after an error the records need not have been
    // filled.
    if (result == ASE_OK)
        for (std::int32_t i = 0; i < *count; ++i)
            clocks[i].name[kAsioNameSize - 1] = '\0';
    return result;
}

ASIOError ASIOGetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!position || !time)
        return kAsioErrorInvalidParameter;
    return driver->GetSamplePosition(position, time);
}

ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    if (!info)
        return kAsioErrorInvalidParameter;
    const ASIOError result = driver->GetChannelInfo(info);
    // Done whatever the result, so the name can be read as text up to its end even if the driver
    // filled the whole field.
    info->name[kAsioNameSize - 1] = '\0';
    return result;
}

ASIOError ASIOCreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size, ASIOCallbacks* callbacks)
{
    AsioDriver* driver = CurrentDriver();
    if (!driver)
        return kAsioErrorNotPresent;
    // size is not checked here but passed on for the driver to accept or refuse. count covers
    // inputs and outputs together, as both share the infos array.
    if (!infos || count < 1 || !callbacks)
        return kAsioErrorInvalidParameter;
    return driver->CreateBuffers(infos, count, size, callbacks);
}

ASIOError ASIODisposeBuffers()
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->DisposeBuffers() : kAsioErrorNotPresent;
}

ASIOError ASIOControlPanel()
{
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->ControlPanel() : kAsioErrorNotPresent;
}

ASIOError ASIOOutputReady()
{
    // The driver's answer is returned unchanged. The buffer switch calls this once per half, and
    // only when the set-up says the driver supports it.
    AsioDriver* driver = CurrentDriver();
    return driver ? driver->OutputReady() : kAsioErrorNotPresent;
}

} // namespace zunaudiodevice::asio
