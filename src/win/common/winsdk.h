#pragma once
// The Windows SDK as the library's Windows sources see it. Every source under src/win/ (but
// guids.cpp) includes this header first, before any header of the library; so do the Windows tests:
//
// - <windows.h> comes first, and the macros that would rename the library's own members are dropped
//   right after it (SendMessage: AudioDeviceMgrImpl::SendMessage; GetClassName; GetCurrentTime),
//   so those names mean the same in every translation unit. Call the Win32 functions of those
//   names by their W names (SendMessageW).
// - <mmsystem.h> before <dsound.h>: the build defines WIN32_LEAN_AND_MEAN, which keeps it out of
//   <windows.h>. DRV_QUERY* and DRVM_MAPPER_PREFERRED_GET come from <mmddk.h>.
// - The GUIDs and property keys these headers declare are defined once, in guids.cpp (the only
//   unit with <initguid.h>); a new one used anywhere needs its header there.
// - Text goes to and from the W functions through WideText and FromWide (wchar_t is UTF-16 here).
// - ComPtr holds one reference of a COM object; CoTaskText and PropVariantValue free what the
//   system hands out.
//
// Rules of the Windows code:
// - The library never initializes COM: it runs on the host's main thread, a single-threaded
//   apartment, and on threads COM was initialized on by whoever made them. (The test executables
//   and zunhost make their main thread an STA before anything else.)
// - What a test calls in the DLL is exported (ZUNAUDIODEVICE_API); system calls a test must
//   replace go through the platform table (win/common/platform.h).
// - The structured-exception guard of the exported calls is a vectored first-chance handler: while
//   a guarded call runs, a fault raised inside system or driver code reaches the guard before the
//   handler that code has for it, and the guard takes it over. Code under a guard must not rely on
//   faults that the system or a driver handles itself.
#include <windows.h>
#undef SendMessage
#undef GetClassName
#undef GetCurrentTime

#include <mmsystem.h>
#include <mmreg.h>
#include <mmddk.h>
#include <dsound.h>
#include <dsconf.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>

#include <zuncore/utility/guid.h>
#include <zuncore/utility/strings.h>

#include <cstddef>
#include <utility>

namespace zunaudiodevice::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16");

// The text of a UTF-16 string as the W functions take it (valid while the string lives unchanged).
inline const wchar_t* WideText(const zuncore::UTF16String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
// A buffer of wchar_t seen as UTF-16 (for W functions that fill a buffer).
inline char16_t* AsUTF16(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }
// A text the system gave; null gives the empty string.
inline zuncore::UTF16String FromWide(const wchar_t* text)
{
    return text ? zuncore::UTF16String(reinterpret_cast<const char16_t*>(text)) : zuncore::UTF16String();
}
// At most length characters of text, up to its first NUL.
inline zuncore::UTF16String FromWide(const wchar_t* text, std::size_t length)
{
    zuncore::UTF16String out;
    if (!text)
        return out;
    std::size_t n = 0;
    while (n < length && text[n] != L'\0')
        ++n;
    out.assign(reinterpret_cast<const char16_t*>(text), n);
    return out;
}

inline zuncore::utility::Guid ToGuid(const GUID& guid) { return zuncore::utility::Guid::FromBytes(&guid); }
inline GUID ToGUID(const zuncore::utility::Guid& guid)
{
    GUID out;
    guid.ToBytes(&out);
    return out;
}

// One reference of a COM object; released when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes one more reference.
    explicit ComPtr(T* object) noexcept : mObject(object)
    {
        if (mObject)
            mObject->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.mObject) {}
    ComPtr(ComPtr&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(mObject, other.mObject);
        return *this;
    }

    // Takes over a reference the caller owns.
    static ComPtr Adopt(T* object) noexcept
    {
        ComPtr p;
        p.mObject = object;
        return p;
    }

    T* Get() const noexcept { return mObject; }
    T* operator->() const noexcept { return mObject; }
    explicit operator bool() const noexcept { return mObject != nullptr; }
    // For an out argument: releases what it holds and hands out its slot.
    T** Put() noexcept
    {
        Reset();
        return &mObject;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }
    // Gives the reference to the caller.
    T* Detach() noexcept { return std::exchange(mObject, nullptr); }
    void Reset() noexcept
    {
        if (T* object = std::exchange(mObject, nullptr))
            object->Release();
    }

private:
    T* mObject = nullptr;
};

// A text the system allocated with CoTaskMemAlloc (IMMDevice::GetId and the like).
class CoTaskText {
public:
    CoTaskText() = default;
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;
    ~CoTaskText() { ::CoTaskMemFree(mText); }
    LPWSTR* Put() noexcept
    {
        ::CoTaskMemFree(mText);
        mText = nullptr;
        return &mText;
    }
    const wchar_t* Get() const noexcept { return mText; }
    zuncore::UTF16String Text() const { return FromWide(mText); }

private:
    LPWSTR mText = nullptr;
};

// A PROPVARIANT that is cleared when it goes.
class PropVariantValue {
public:
    PropVariantValue() noexcept { ::PropVariantInit(&mValue); }
    PropVariantValue(const PropVariantValue&) = delete;
    PropVariantValue& operator=(const PropVariantValue&) = delete;
    ~PropVariantValue() { ::PropVariantClear(&mValue); }
    PROPVARIANT* Put() noexcept
    {
        ::PropVariantClear(&mValue);
        return &mValue;
    }
    const PROPVARIANT& Get() const noexcept { return mValue; }
    bool IsString() const noexcept { return mValue.vt == VT_LPWSTR && mValue.pwszVal; }
    zuncore::UTF16String Text() const { return IsString() ? FromWide(mValue.pwszVal) : zuncore::UTF16String(); }

private:
    PROPVARIANT mValue;
};

} // namespace zunaudiodevice::win
