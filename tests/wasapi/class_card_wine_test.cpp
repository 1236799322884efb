// A card of two directions under Wine, where every endpoint is its own card: the system's
// enumerator, wrapped, names "Out: recorder" and "In: feed" by one interface name, "Probe Card".
// The class lists one card with both, and the card plays the host's ramp bit-exact into the
// recorder file while its input brings the feed's sine.
#include "win/common/winsdk.h"

#include "support/libraryfixture.h"
#include "support/recordings.h"
#include "support/wincomfakes.h"

#include "wasapidevicetest.h"

#include "win/common/platform.h"
#include "win/wasapi/wasapiaudiodeviceclass.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest;
using zadtest::win::FakeUnknown;
using zunaudiodevice::win::ComPtr;
using zuncore::UTF16String;

namespace {

// The one name both endpoints answer with. The class is expected to use it as the card's name and,
// upper-cased, as its UID "PROBE CARD".
constexpr const wchar_t* kProbeCard = L"Probe Card";

// The endpoints whose interface name the wrap replaces, by the end of their ID.
bool IsRenamed(const wchar_t* id)
{
    // A null ID becomes an empty string, which holds neither fragment, so such an endpoint keeps
    // its own name. Building the wstring from null would be undefined.
    const std::wstring text = id ? id : L"";
    return text.find(L"5A17E004-0000-4000-8000-000000000004") != std::wstring::npos || // Out: recorder
           text.find(L"5A17E013-0000-4000-8000-000000000013") != std::wstring::npos;   // In: feed
}

// Takes over the reference its creator got with the real store: no AddRef in the constructor, one
// Release in the destructor. The private destructor keeps instances off the stack, so their life
// ends through the base's reference count.
class RenamingStore : public FakeUnknown<IPropertyStore> {
public:
    explicit RenamingStore(IPropertyStore* real) : FakeUnknown(IID_IPropertyStore), mReal(real) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override { return mReal->GetCount(count); }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override { return mReal->GetAt(index, key); }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override
    {
        // Other keys still reach the real store, so the endpoints keep their own names "In: feed"
        // and "Out: recorder" inside the shared card.
        if (!IsEqualPropertyKey(key, PKEY_DeviceInterface_FriendlyName))
            return mReal->GetValue(key, value);
        ::PropVariantInit(value);
        // Counts the terminator: "Probe Card" is 10 characters, so 11 wide characters of 2 bytes
        // make 22 bytes.
        const std::size_t bytes = (std::wcslen(kProbeCard) + 1) * sizeof(wchar_t);
        value->vt = VT_LPWSTR;
        // The caller clears the PROPVARIANT, and PropVariantClear frees a VT_LPWSTR with
        // CoTaskMemFree. The text therefore has to be a CoTaskMemAlloc copy, not a pointer to the
        // constant.
        value->pwszVal = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(value->pwszVal, kProbeCard, bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

private:
    ~RenamingStore() override { mReal->Release(); }
    IPropertyStore* mReal;
};

// Owns the real device as RenamingStore owns its store. It exists to reach OpenPropertyStore, the
// call through which the name is read.
class RenamingDevice : public FakeUnknown<IMMDevice> {
public:
    explicit RenamingDevice(IMMDevice* real) : FakeUnknown(__uuidof(IMMDevice)), mReal(real) {}
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override
    {
        // The interfaces activated here are the real endpoint's, so the audio itself runs through
        // Wine and not through a wrapper.
        return mReal->Activate(iid, context, params, out);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override
    {
        const HRESULT hr = mReal->OpenPropertyStore(access, out);
        zunaudiodevice::win::CoTaskText id;
        // The right-hand *out is still the real store, whose reference moves into the wrapper. If
        // the ID cannot be read, the caller gets the real store and the successful result
        // unchanged.
        if (SUCCEEDED(hr) && *out && SUCCEEDED(mReal->GetId(id.Put())) && IsRenamed(id.Get()))
            *out = new RenamingStore(*out);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override { return mReal->GetId(id); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override { return mReal->GetState(state); }

private:
    ~RenamingDevice() override { mReal->Release(); }
    IMMDevice* mReal;
};

// Replaces the device in place and hands the result through. Callers pass the real call as the
// first argument, so it has filled *out before this body reads it; a failed call or a null device
// is left alone.
HRESULT Wrap(HRESULT hr, IMMDevice** out)
{
    if (SUCCEEDED(hr) && *out)
        *out = new RenamingDevice(*out);
    return hr;
}

class RenamingCollection : public FakeUnknown<IMMDeviceCollection> {
public:
    explicit RenamingCollection(IMMDeviceCollection* real) : FakeUnknown(__uuidof(IMMDeviceCollection)), mReal(real) {}
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override { return mReal->GetCount(count); }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override { return Wrap(mReal->Item(index, out), out); }

private:
    ~RenamingCollection() override { mReal->Release(); }
    IMMDeviceCollection* mReal;
};

// Devices leave the enumerator by collection, as a default and by ID, and each path wraps them. A
// path left out would show the same endpoint under its own interface name, as another card.
class RenamingEnumerator : public FakeUnknown<IMMDeviceEnumerator> {
public:
    explicit RenamingEnumerator(IMMDeviceEnumerator* real) : FakeUnknown(__uuidof(IMMDeviceEnumerator)), mReal(real) {}
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override
    {
        const HRESULT hr = mReal->EnumAudioEndpoints(flow, mask, out);
        if (SUCCEEDED(hr) && *out)
            *out = new RenamingCollection(*out);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override
    {
        return Wrap(mReal->GetDefaultAudioEndpoint(flow, role, out), out);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override { return Wrap(mReal->GetDevice(id, out), out); }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        // The client is registered with the real enumerator under its own pointer, so
        // unregistering with that pointer finds it again.
        return mReal->RegisterEndpointNotificationCallback(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        return mReal->UnregisterEndpointNotificationCallback(client);
    }

private:
    ~RenamingEnumerator() override { mReal->Release(); }
    IMMDeviceEnumerator* mReal;
};

// Stands in the overridden platform's slot, so it must get the real enumerator from
// SystemPlatform(); a call through that slot would come back here without end. On failure *out is
// not written.
HRESULT CreateRenamingEnumerator(DWORD classContext, IMMDeviceEnumerator** out)
{
    IMMDeviceEnumerator* real = nullptr;
    const HRESULT hr = zunaudiodevice::win::SystemPlatform().CreateMMDeviceEnumerator(classContext, &real);
    if (FAILED(hr))
        return hr;
    *out = new RenamingEnumerator(real);
    return S_OK;
}

class ProbeCardOnWine : public LibraryFixture {
protected:
    Options FixtureOptions() const override
    {
        Options options;
        options.initEntries = {{"wasp-Enabled", true}};
        return options;
    }
    void SetUp() override
    {
        // In place before Initialize builds the class's list.
        mPlatform = std::make_unique<zunaudiodevice::win::PlatformOverride>();
        (*mPlatform)->CreateMMDeviceEnumerator = &CreateRenamingEnumerator;
        LibraryFixture::SetUp();
    }
    void TearDown() override
    {
        // The library goes down while the override still stands, the reverse of SetUp, so a late
        // enumerator call still meets the renamed endpoints.
        LibraryFixture::TearDown();
        mPlatform.reset();
    }
    static bool WaitFor(const std::function<bool()>& done, int rounds = 4000) { return PumpUntil(done, rounds); }

    std::unique_ptr<zunaudiodevice::win::PlatformOverride> mPlatform;
};

} // namespace

TEST_F(ProbeCardOnWine, ACardOfTwoDirectionsPlaysIntoTheRecorderWhileItsInputBringsTheFeed)
{
    const std::string file = RecordingFile("ZAD_RECORD_FILE");
    ASSERT_FALSE(file.empty()) << "ZAD_RECORD_FILE is not set (run through scripts/wine-run)";
    auto* wasapi = dynamic_cast<WasapiAudioDeviceClass*>(manager->FindClass(kWasapiClassIdentifier).get());
    ASSERT_NE(wasapi, nullptr);
    const WasapiCardMap cards = wasapi->GetCards();
    ASSERT_EQ(cards.size(), 10u) << "11 endpoints, two of them one card";
    // Key 3 lies among the output cards, with "Out: recorder16" next at 4, although the card also
    // holds an input endpoint.
    const WasapiDeviceRecord& card = cards.at(3);
    EXPECT_EQ(card.deviceUID, u"PROBE CARD");
    EXPECT_EQ(card.name, u"Probe Card");
    EXPECT_EQ(card.numberOfInputChannels, 2u);
    EXPECT_EQ(card.numberOfOutputChannels, 2u);
    ASSERT_EQ(card.endpoints.size(), 2u);
    EXPECT_EQ(card.endpoints[0].name, u"In: feed") << "by name: no default endpoint on this card";
    EXPECT_EQ(card.endpoints[1].name, u"Out: recorder");
    EXPECT_EQ(cards.at(4).name, u"Out: recorder16") << "the cards after it move up";

    ASSERT_EQ(SelectDevice(kWasapiClassIdentifier, u"probe card"), kNoError);
    const AudioDevicePtr device = Current();
    ASSERT_TRUE(dynamic_cast<WasapiAudioDevice*>(device.get()));
    EXPECT_EQ(device->GetNumberOfChannels(true), 2u);
    EXPECT_EQ(device->GetNumberOfChannels(false), 2u);

    constexpr std::size_t kFrames = 512 * 60;
    std::vector<std::vector<float>> source(2, std::vector<float>(kFrames));
    std::vector<std::uint8_t> played;
    for (std::size_t k = 0; k < kFrames; ++k)
        for (std::size_t c = 0; c < 2; ++c) {
            // Each frame has its own value, so a lost or repeated frame shows, and the sign tells
            // the channels apart. Frame 0 is 1/65536 and -1/65536; the last is 30720/65536 =
            // 0.46875, below full scale. Floats hold these values exactly.
            source[c][k] = (c ? -1.0f : 1.0f) * float(k + 1) * 0x1p-16f;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&source[c][k]);
            // Interleaves the channels as the recorder file should hold them: 2 samples of 4
            // bytes, 8 bytes a frame.
            played.insert(played.end(), bytes, bytes + 4);
        }
    std::vector<float> feed;
    {
        HostPlayer host(device, source, 2, kFillAhead);
        host.end = kFrames;
        ASSERT_TRUE(WaitFor([&] { return host.Written() == kFrames; })) << host.Written();
        // Written frames may still wait in the endpoint's buffer; 40 further callbacks push them
        // on to the recorder.
        const std::size_t calls = host.CallCount();
        ASSERT_TRUE(WaitFor([&] { return host.CallCount() >= calls + 40; }));
        feed = host.InputChannel(0);
    }
    // Leaves the card before the file is read, so that the recording is finished.
    ASSERT_EQ(SelectDevice(kNullDeviceClassIdentifier, u"NULL"), kNoError);
    EXPECT_TRUE(RecordedAsPlayed(ReadFileBytes(file), played, 8));
    // Guards the peak below: a handful of samples might miss the sine's crest. Silence would give
    // a peak of 0 and fail there.
    ASSERT_GE(feed.size(), 4800u);
    float peak = 0.0f;
    for (float x : feed)
        peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.5f, 0.05f) << "the feed's sine";
}
