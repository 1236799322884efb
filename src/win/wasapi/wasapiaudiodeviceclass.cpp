// The WASAPI device class: the card list, the WASAPI devices, properties and preferences.
#include "win/common/winsdk.h"

#include "win/wasapi/wasapiaudiodeviceclass.h"

#include "win/common/classproperties.h"
#include "win/common/platform.h"

#include "classes/classsettingchange.h"
#include "classes/mmeprefs.h"
#include "classes/multiaudiodevice.h"
#include "library/mainthread.h"
#include "manager/audiodevicemgrimpl.h"

#include <zunaudiodevice/audiodevicemessages.h>
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/support.h>

#include <zuncore/config/localizer.h>
#include <zuncore/debug/trace.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/utility/time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace zunaudiodevice {

namespace {

// Groups the active WASAPI endpoints into one device record per sound card and answers queries
// about the list, defaults, properties and preferences from those records. RebuildDeviceList is
// the source of the cards: it works on local maps and swaps the result into mCards under
// mCardsMutex. Change notifications mostly just mark the list dirty and report it, and the next
// query on the main thread rebuilds. Helpers that lock mCardsMutex must not be called while it is
// held, because the mutex is not recursive. Devices report back through a shared target that the
// destructor disconnects.
constexpr const char* kClassNameKey = "WASAPI";

AudioDeviceClassCreator<WasapiAudioDeviceClass, false> sWasapiClassCreator;
AudioDeviceClassRegistrar sWasapiClassRegistrar(&sWasapiClassCreator, kWasapiClassRegistrationOrder);

// The function-local static is built on first use, so the trace site exists whenever a constructor
// running early in the program asks for it.
zuncore::debug::TraceSite& InitializationTrace()
{
    static zuncore::debug::TraceSite site("Wasapi initialization", 5);
    return site;
}

// The endpoint lists of a card, exchanged at two positions together.
void SwapEndpoints(WasapiDeviceRecord& card, std::size_t a, std::size_t b)
{
    // The three vectors are parallel: index i in each describes the same endpoint. Reordering only
    // one of them would pair an endpoint with another one's period or reserved value, so all moves
    // go through here.
    if (a == b)
        return;
    std::swap(card.endpoints[a], card.endpoints[b]);
    std::swap(card.endpointReserved[a], card.endpointReserved[b]);
    std::swap(card.endpointPeriodFrames[a], card.endpointPeriodFrames[b]);
}

// The default capture endpoint first, then the default render endpoint, then the others by name.
void OrderEndpoints(WasapiDeviceRecord& card, const zuncore::UTF16String& captureInterface,
                    const zuncore::UTF16String& captureName, const zuncore::UTF16String& renderInterface,
                    const zuncore::UTF16String& renderName)
{
    // Example: [Speakers, Line, Mic] with Mic as default capture and Speakers as default render.
    // Mic swaps with position 0, giving [Mic, Line, Speakers] and placed = 1; Speakers is then
    // found at 2 and swaps with 1, giving [Mic, Speakers, Line].
    const std::size_t n = card.endpoints.size();
    std::size_t placed = 0;
    // Returns n when no endpoint has the name, so callers test the result against n before using
    // it as an index.
    const auto findName = [&](std::size_t from, const zuncore::UTF16String& name) {
        for (std::size_t i = from; i < n; ++i)
            if (card.endpoints[i].name == name)
                return i;
        return n;
    };
    // The defaults are matched by interface name first, because endpoint names such as "Speakers"
    // can occur on several cards. The empty check keeps a card without an interface name from
    // matching a default that could not be read.
    if (!card.interfaceName.empty() && card.interfaceName == captureInterface) {
        const std::size_t i = findName(0, captureName);
        if (i < n) {
            SwapEndpoints(card, i, 0);
            placed = 1;
        }
    }
    if (!card.interfaceName.empty() && card.interfaceName == renderInterface) {
        // The search starts at placed so that a render endpoint sharing the capture endpoint's
        // name cannot pull the one already at position 0 away.
        const std::size_t j = findName(placed, renderName);
        if (j < n) {
            SwapEndpoints(card, j, placed);
            ++placed;
        }
    }
    // Sorts only the part behind the placed defaults. Writing the bound as a + 1 < n, not a < n -
    // 1, keeps an empty card from wrapping the unsigned count.
    for (std::size_t a = placed; a + 1 < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (card.endpoints[b].name < card.endpoints[a].name)
                SwapEndpoints(card, a, b);
}

} // namespace

// The list starts dirty, so on the main thread the first default query below builds it and the
// preferences start from the first card. Monitoring comes last because its slots capture this and
// expect a complete object.
WasapiAudioDeviceClass::WasapiAudioDeviceClass() : AudioDeviceClass(false)
{
    mDeviceChangeTarget->owner = this;
    mPrefs.inputDeviceUID = GetDefaultDeviceUID(true);
    mPrefs.inputDeviceName = GetDefaultDeviceName(true);
    mPrefs.outputDeviceUID = GetDefaultDeviceUID(false);
    mPrefs.outputDeviceName = GetDefaultDeviceName(false);
    StartDeviceChangeMonitoring();
}

WasapiAudioDeviceClass::~WasapiAudioDeviceClass()
{
    // Monitoring ends first, as its slots call straight into this object.
    StopDeviceChangeMonitoring();
    {
        // Taking the lock waits for a device report that is being handled on another thread;
        // reports posted earlier but run later find a null owner. The lock is released before the
        // devices are disconnected.
        std::lock_guard<std::mutex> lock(mDeviceChangeTarget->mutex);
        mDeviceChangeTarget->owner = nullptr;
    }
    // Before the cards and the prefs go: its devices must not reach it any more.
    DisconnectDevices();
}

LRESULT CALLBACK WasapiMessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DeviceChangeWindowProc<WasapiAudioDeviceClass>(window, message, wParam, lParam);
}

// Both slots hold a raw this, so the monitor has to be stopped before any member they use is
// destroyed.
void WasapiAudioDeviceClass::StartDeviceChangeMonitoring()
{
    DeviceChangeMonitor::Setup setup;
    setup.windowClassName = L"SorvelWasapiMessageWindowClass";
    setup.windowName = L"SorvelWasapiMessageWindow";
    setup.procedure = WasapiMessageWindowProc;
    setup.classObject = this;
    setup.endpointSlot = [this](imm::ChangedWhat what, int code, DeviceChangeVariant change) {
        OnEndpointNotification(what, code, std::move(change));
    };
    setup.timerSlot = [this] { OnDeviceListTimer(); };
    mDeviceChangeMonitor.Start(setup);
}

void WasapiAudioDeviceClass::StopDeviceChangeMonitoring() noexcept { mDeviceChangeMonitor.Stop(); }

bool WasapiAudioDeviceClass::HandleRemoteSession() { return mRemoteSession.HandleDeviceListChange(); }

bool WasapiAudioDeviceClass::IsRemoteSession() { return win::Platform().IsRemoteSession(); }

// A remote session's output goes to the card with the lowest key, the same one the default queries
// answer with.
bool WasapiAudioDeviceClass::GetRemoteSessionTarget(zuncore::UTF16String& uid, zuncore::UTF16String& name)
{
    return GetFirstCard(uid, name);
}

std::uint32_t WasapiAudioDeviceClass::GetClassID() const { return kWasapiClassIdentifier; }

zuncore::UTF16String WasapiAudioDeviceClass::GetClassName() const
{
    return zuncore::config::Localizer::Get().GetLocalizedString(kClassNameKey);
}

// --- the list -------------------------------------------------------------------------------------

bool WasapiAudioDeviceClass::RebuildIfDirty()
{
    // A result of true means a rebuild was attempted, not that it succeeded: RebuildDeviceList can
    // return early and leave the old cards and the dirty flag in place.
    if (!IsDeviceListDirty() || !OnLibraryMainThread())
        return false;
    RebuildDeviceList();
    return true;
}

// A failure to list or count the endpoints leaves out as it was, so one flow can fail without
// losing the other's entries.
void WasapiAudioDeviceClass::CollectEndpoints(IMMDeviceEnumerator* enumerator, std::uint32_t stateMask,
                                              std::uint32_t dataFlow, WasapiCardMap& out)
{
    if (!enumerator)
        return;
    win::ComPtr<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(EDataFlow(dataFlow), stateMask, collection.Put())) || !collection)
        return;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count)))
        return;
    // After every key already there, so that no endpoint of this flow collides with one before it.
    const std::uint32_t base = out.empty() ? 0u : out.rbegin()->first + 1u;
    // Remembers the probed rates by interface name for the length of this call. The two flows are
    // collected in separate calls, so a card with both is probed once for each.
    std::map<zuncore::UTF16String, std::vector<float>> probed;
    for (UINT i = 0; i < count; ++i) {
        win::ComPtr<IMMDevice> device;
        // Skipping leaves a gap in the keys, which does no harm. With three render endpoints of
        // which the second fails, the keys are 0 and 2, and the capture call then starts at 3.
        if (FAILED(collection->Item(i, device.Put())) || !device)
            continue;
        WasapiDeviceRecord record;
        const zuncore::UTF16String name = GetInterfaceName(device.Get());
        if (probed.find(name) == probed.end()) {
            GetWasapiDeviceInfo(device.Get(), record);
            probed[record.interfaceName] = record.probedSampleRates;
        } else {
            GetWasapiDeviceInfoNoSampleRates(device.Get(), record);
            record.probedSampleRates = probed[record.interfaceName];
        }
        record.index = i;
        // An endpoint keeps only the channel count of its own flow, so that the per-card sums in
        // RebuildDeviceList count each direction once and a non-zero output count marks a render
        // endpoint.
        if (dataFlow == eCapture)
            record.numberOfOutputChannels = 0;
        else
            record.numberOfInputChannels = 0;
        out.emplace(base + i, std::move(record));
    }
}

void WasapiAudioDeviceClass::RebuildDeviceList()
{
    // The early returns here and below keep the previous cards and leave the dirty flag untouched.
    if (!support::IsCoreAudioVistaAvailable() || IsForceNoDevices())
        return;
    win::ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(win::Platform().CreateMMDeviceEnumerator(CLSCTX_ALL, enumerator.Put())) || !enumerator)
        return;

    WasapiCardMap endpointMap;
    // Render endpoints are collected first and so get the lower keys. Cards with an output
    // therefore come before capture-only cards, which decides the first card used as default.
    CollectEndpoints(enumerator.Get(), DEVICE_STATE_ACTIVE, eRender, endpointMap);
    CollectEndpoints(enumerator.Get(), DEVICE_STATE_ACTIVE, eCapture, endpointMap);

    WasapiCardMap cards;
    for (const auto& [key, endpoint] : endpointMap) {
        // Endpoints belong to the same card when their interface names are equal. Walking
        // endpointMap in key order makes the card order follow each card's first endpoint.
        auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& entry) {
            return entry.second.interfaceName == endpoint.interfaceName;
        });
        // The first endpoint seen supplies the probed rates for the whole card. Cards are keyed by
        // the current size, so their keys run 0, 1, 2 without gaps.
        if (card == cards.end()) {
            WasapiDeviceRecord made;
            made.interfaceName = endpoint.interfaceName;
            made.probedSampleRates = endpoint.probedSampleRates;
            made.index = std::uint32_t(cards.size());
            card = cards.emplace(made.index, std::move(made)).first;
        }
        // The cast copies only the DeviceInfo part of the record, so the two WASAPI values beside
        // it are pushed into their own vectors in the same step to keep the indexes aligned.
        card->second.endpoints.push_back(static_cast<const DeviceInfo&>(endpoint));
        card->second.endpointReserved.push_back(endpoint.reserved);
        card->second.endpointPeriodFrames.push_back(endpoint.periodFrames);
    }

    const bool exclusive = mPrefs.useExclusiveMode;
    for (auto& [key, card] : cards) {
        card.numberOfInputChannels = card.numberOfOutputChannels = 0;
        card.name = card.interfaceName;
        // Lookups compare card UIDs exactly, so the stored form must be upper case to match
        // callers that upper-case what they are given.
        card.deviceUID = zuncore::utility::UpperCase(card.interfaceName);
        card.sampleRate = 0.0f;
        // Example: render endpoints at 48000 and 44100 followed by a capture endpoint at 16000
        // give the card 44100, since the capture endpoint has no output channels and the rate is
        // no longer 0. The block sizes simply come from the last endpoint. This must run before
        // OrderEndpoints, because the result depends on the collection order.
        for (const DeviceInfo& endpoint : card.endpoints) {
            // The last render endpoint decides; a card without one takes the first rate it has.
            if (card.sampleRate == 0.0f || endpoint.numberOfOutputChannels > 0)
                card.sampleRate = endpoint.sampleRate;
            card.availableIOBlockSizes = endpoint.availableIOBlockSizes;
            card.numberOfInputChannels += endpoint.numberOfInputChannels;
            card.numberOfOutputChannels += endpoint.numberOfOutputChannels;
        }
        // In shared mode the card offers just its current rate; the probed list stays in the
        // record so that SetExclusiveMode can switch over without asking the hardware again.
        card.availableSampleRates = exclusive ? card.probedSampleRates : std::vector<float>{card.sampleRate};
    }

    zuncore::UTF16String captureInterface, captureName, renderInterface, renderName;
    GetDefaultEndpointInfo(enumerator.Get(), eCapture, captureInterface, captureName);
    GetDefaultEndpointInfo(enumerator.Get(), eRender, renderInterface, renderName);
    for (auto& [key, card] : cards)
        OrderEndpoints(card, captureInterface, captureName, renderInterface, renderName);
    enumerator.Reset();

    // The current device's card gained or lost an endpoint: its output member goes (the old list
    // still answers the match).
    if (const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice()) {
        const zuncore::UTF16String currentUID = current->GetDeviceUID(false);
        std::vector<zuncore::UTF16String> changed;
        for (const auto& [oldKey, old] : GetCards()) {
            if (old.deviceUID != currentUID)
                continue;
            const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& entry) {
                return entry.second.interfaceName == old.interfaceName;
            });
            // Only a card that is still present with a different endpoint count is handled here.
            // One that vanished altogether is left to MarkUnlistedMembersDead.
            if (card != cards.end() && card->second.endpoints.size() != old.endpoints.size())
                changed.push_back(old.interfaceName);
        }
        for (const zuncore::UTF16String& interfaceName : changed)
            MarkOutputMemberDeadIfMatching(interfaceName);
    }

    // Read before the swap, since afterwards cards holds the previous list.
    const bool empty = cards.empty();
    {
        // Readers on other threads see either the whole old list or the whole new one. The lock
        // covers only the swap; the old cards are destroyed after it is released.
        std::lock_guard<std::mutex> lock(mCardsMutex);
        mCards.swap(cards);
    }
    // An empty result leaves the list dirty, so the next query on the main thread tries again. The
    // release store pairs with the acquire load in IsDeviceListDirty.
    mDeviceListDirty.store(empty, std::memory_order_release);
}

// Returning a copy lets callers iterate and call other methods of the class without holding the
// lock, at the cost of copying every record.
WasapiCardMap WasapiAudioDeviceClass::GetCards() const
{
    std::lock_guard<std::mutex> lock(mCardsMutex);
    return mCards;
}

void WasapiAudioDeviceClass::EditCards(const boost::function<void(WasapiCardMap& cards)>& edit)
{
    std::lock_guard<std::mutex> lock(mCardsMutex);
    edit(mCards);
}

bool WasapiAudioDeviceClass::GetFirstCard(zuncore::UTF16String& uid, zuncore::UTF16String& name) const
{
    // With no cards it answers false and leaves both outputs unchanged.
    std::lock_guard<std::mutex> lock(mCardsMutex);
    if (mCards.empty())
        return false;
    uid = mCards.begin()->second.deviceUID;
    zuncore::utility::ToUpperCase(uid);
    name = mCards.begin()->second.interfaceName;
    return true;
}

// The comparison is case-sensitive and the record is copied out under the lock, so the result
// stays valid when the list is swapped later. On a miss out is not written.
bool WasapiAudioDeviceClass::FindCard(const zuncore::UTF16String& uid, WasapiDeviceRecord& out) const
{
    std::lock_guard<std::mutex> lock(mCardsMutex);
    for (const auto& [key, card] : mCards) {
        if (card.deviceUID == uid) {
            out = card;
            return true;
        }
    }
    return false;
}

bool WasapiAudioDeviceClass::IsListedDeviceUID(const zuncore::UTF16String& uid)
{
    std::lock_guard<std::mutex> lock(mCardsMutex);
    return IsListedCardUID(mCards, uid);
}

bool WasapiAudioDeviceClass::DeviceMatchesInterface(const zuncore::UTF16String& uid, const zuncore::UTF16String& text)
{
    // An unknown UID is matched with an empty interface name, which leaves the decision to
    // WasapiTextMatchesInterface.
    WasapiDeviceRecord card;
    const zuncore::UTF16String cardInterface = FindCard(uid, card) ? card.interfaceName : zuncore::UTF16String();
    return WasapiTextMatchesInterface(text, cardInterface);
}

void WasapiAudioDeviceClass::MarkOutputMemberDeadIfMatching(const zuncore::UTF16String& text)
{
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    // The cast gives null both for no current device and for one that is not stacked, so testing
    // stacked also guards the use of current in the same condition.
    const auto* stacked = dynamic_cast<const MultiAudioDevice*>(current.get());
    if (!stacked || !DeviceMatchesInterface(current->GetDeviceUID(false), text))
        return;
    // The output member may belong to another device class, in which case the cast fails and
    // nothing is marked.
    if (auto* output = dynamic_cast<WasapiAudioDevice*>(stacked->GetOutputMember().get()))
        output->MarkDead();
}

void WasapiAudioDeviceClass::MarkUnlistedMembersDead()
{
    // The type test comes first so that members of other device classes, which this list never
    // contains, are not taken for vanished ones. The answer is only as fresh as the list, which is
    // why GetDeviceInfoMap calls this right after a rebuild.
    const bool marked = MarkUnlistedCurrentMembersDead([this](const AudioDevice& member) {
        return dynamic_cast<const WasapiAudioDevice*>(&member) && !IsListedDeviceUID(member.GetDeviceUID(false));
    });
    if (marked)
        MarkListChanged();
}

void WasapiAudioDeviceClass::MarkListChanged()
{
    // Marked dirty before the message goes out, so that a receiver asking for the devices on the
    // main thread gets a rebuilt list.
    SetDeviceListDirty();
    SendClassMessage(kDeviceListChanged, 0, zuncore::UTF16String());
}

bool WasapiAudioDeviceClass::OnDeviceChangeMessage(std::uint32_t event, const DeviceChangeVariant& change)
{
    switch (event) {
    case kDeviceEventArrival:
    case kDeviceEventEndpointDisabled:
    case kDeviceEventRemoval:
        // The trace has two texts: an arrival is logged as enabled, while a removal shares the
        // text of a disabled endpoint.
        TraceEndpointStateChange(change, event == kDeviceEventArrival ? "Device enabled:" : "Device endpoint disabled:");
        MarkListChanged();
        break;
    case kDeviceEventInterfaceArrival:
    case kDeviceEventInterfaceRemoval: {
        // Works on a copy of the cards, so the lock is already free when OnDeviceInterfaceChange
        // goes on to call markDead, which looks up a card itself.
        const auto isListed = [this](const zuncore::UTF16String& path) {
            const WasapiCardMap cards = GetCards();
            return std::any_of(cards.begin(), cards.end(),
                               [&](const auto& entry) { return entry.second.interfaceName == path; });
        };
        const auto markDead = [this](const zuncore::UTF16String& path) { MarkOutputMemberDeadIfMatching(path); };
        if (OnDeviceInterfaceChange(event, change, mRemoteSession, isListed, markDead))
            MarkListChanged();
        break;
    }
    default: break;
    }
    return true;
}

void WasapiAudioDeviceClass::OnEndpointNotification(imm::ChangedWhat what, int code, DeviceChangeVariant change)
{
    // Endpoint state codes are translated to the event numbers of OnDeviceChangeMessage, so
    // notifications and the devices' own reports share one path.
    switch (what) {
    case imm::ChangedWhat::kDeviceState:
        // A new default endpoint changes no card.
        if (code != imm::kDefaultDeviceChanged)
            OnDeviceChangeMessage(MapChangeToDeviceEvent(code), change);
        break;
    case imm::ChangedWhat::kPropertyValue: OnEndpointPropertyChanged(code, change); break;
    default: break;
    }
}

void WasapiAudioDeviceClass::OnEndpointPropertyChanged(int code, const DeviceChangeVariant& change)
{
    // The shared helper decides what the change means; the three callbacks give it the matching
    // endpoint entries, the message to send and the timer to arm.
    OnEndpointPropertyChange(
        code, change,
        [this](const zuncore::UTF16String& uid, const EndpointEntryVisitor& visit) {
            // The lock is held during each visit, so visit must not call a method that locks the
            // cards. The UID compared here is the endpoint's, not the card's.
            std::lock_guard<std::mutex> lock(mCardsMutex);
            for (auto& [key, card] : mCards)
                for (DeviceInfo& endpoint : card.endpoints)
                    if (endpoint.deviceUID == uid)
                        visit(endpoint);
        },
        [this](const zuncore::UTF16String& uid) { SendClassMessage(kDeviceChanged, 0, uid); },
        [this] { mDeviceChangeMonitor.ArmFormatTimer(); });
}

void WasapiAudioDeviceClass::OnDeviceListTimer()
{
    // The endpoints are asked without the lock; only this thread changes the cards.
    WasapiCardMap cards = GetCards();
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    bool matched = false;
    for (auto& [key, card] : cards) {
        for (DeviceInfo& endpoint : card.endpoints) {
            support::DeviceFormatProperty format;
            // An endpoint whose format cannot be read keeps its mark and does not count towards
            // the match with the current device.
            if (!support::GetAudioEndpointFormat(endpoint.deviceUID, format))
                continue;
            // A sample rate of 0 is the mark for a format still to be fetched; other endpoints
            // keep their values.
            if (endpoint.sampleRate == 0.0f)
                TakeEndpointFormat(endpoint, format);
            matched = matched || AudioDeviceUtils::AudioDeviceMatchesUID(current, card.deviceUID);
        }
    }
    {
        // Puts the edited copy in place of the whole map, so a change made to mCards since the
        // copy was taken would be lost.
        std::lock_guard<std::mutex> lock(mCardsMutex);
        mCards.swap(cards);
    }
    // Runs after the swap and outside the lock, so a restart that queries this class sees the new
    // formats and can take the lock.
    RestartAfterFormatChange(current, matched, GetClassID());
}

bool WasapiAudioDeviceClass::HandleDeviceListChange()
{
    // If the rebuild returns early, the flag set here stays and a later query tries again. The
    // remote-session step comes last because its target is the first card of the new list.
    SetDeviceListDirty();
    RebuildDeviceList();
    return HandleRemoteSession();
}

void WasapiAudioDeviceClass::GetDeviceInfoMap(DeviceInfoMap& out, InputOutputType filter)
{
    // Members are checked only after a rebuild attempt, on the main thread; other threads just
    // read the last list.
    if (RebuildIfDirty())
        MarkUnlistedMembersDead();
    for (const auto& [key, card] : GetCards())
        if (PassesInputOutputFilter(card, filter))
            out.emplace(card.deviceUID, static_cast<const DeviceInfo&>(card));
}

bool WasapiAudioDeviceClass::GetDeviceInfo(const zuncore::UTF16String& uid, DeviceInfo& out)
{
    RebuildIfDirty();
    WasapiDeviceRecord card;
    // Upper-casing the argument makes this lookup ignore case, unlike FindCard itself.
    if (!FindCard(zuncore::utility::UpperCase(uid), card))
        return false;
    out = static_cast<const DeviceInfo&>(card);
    return true;
}

ErrorCode WasapiAudioDeviceClass::GetDefaultSampleRate(const zuncore::UTF16String& uid, float* out)
{
    WasapiDeviceRecord card;
    const bool listed = FindCard(uid, card);
    // For an unlisted UID the card is only default-constructed, so listed is passed along to tell
    // whether its rate means anything.
    return AnswerDefaultSampleRate(uid, listed, card.sampleRate, out);
}

std::vector<float> WasapiAudioDeviceClass::GetAvailableSampleRates(const zuncore::UTF16String& uid)
{
    // The base class's answer stands when no card has this UID. It is asked before the lock is
    // taken, so that it may query this class in turn.
    std::vector<float> rates = AudioDeviceClass::GetAvailableSampleRates(uid);
    const bool exclusive = mPrefs.useExclusiveMode;
    std::lock_guard<std::mutex> lock(mCardsMutex);
    for (const auto& [key, card] : mCards)
        if (card.deviceUID == uid)
            rates = exclusive ? card.availableSampleRates : std::vector<float>{card.sampleRate};
    return rates;
}

// --- default and preferred devices ----------------------------------------------------------------

zuncore::UTF16String WasapiAudioDeviceClass::GetDefaultDeviceUID(bool isInput)
{
    // The same condition as in RebuildIfDirty, written out so that only a real rebuild is timed.
    if (IsDeviceListDirty() && OnLibraryMainThread()) {
        const std::uint64_t t0 = zuncore::utility::HighPrecisionTime::GetCurrentTime();
        RebuildDeviceList();
        const std::uint64_t t1 = zuncore::utility::HighPrecisionTime::GetCurrentTime();
        if (InitializationTrace().Enabled()) {
            // The difference is taken from the larger value because the times are unsigned. As an
            // example, 250000000 nanoseconds are traced as 0.250000.
            const double seconds =
                double(zuncore::utility::HighPrecisionTime::ConvertToNanos(t1 > t0 ? t1 - t0 : t0 - t1)) / 1e9;
            char text[64];
            std::snprintf(text, sizeof(text), "Time =  %fsecond", seconds);
            InitializationTrace().Write(text);
        }
    }
    if (IsForceNoDevices())
        return {};
    // Locked only now because RebuildDeviceList takes the same mutex.
    std::lock_guard<std::mutex> lock(mCardsMutex);
    if (mCards.empty())
        return {};
    const WasapiDeviceRecord& first = mCards.begin()->second;
    return (isInput && first.numberOfInputChannels > 0) || first.numberOfOutputChannels > 0 ? first.deviceUID
                                                                                             : zuncore::UTF16String();
}

zuncore::UTF16String WasapiAudioDeviceClass::GetDefaultDeviceName(bool)
{
    RebuildIfDirty();
    if (IsForceNoDevices())
        return {};
    std::lock_guard<std::mutex> lock(mCardsMutex);
    if (mCards.empty())
        return {};
    // The direction plays no part here: the first card's name is given if it has channels of
    // either kind.
    const WasapiDeviceRecord& first = mCards.begin()->second;
    return first.numberOfInputChannels > 0 || first.numberOfOutputChannels > 0 ? first.name : zuncore::UTF16String();
}

// Gives the stored choice without checking that the device is still listed.
zuncore::UTF16String WasapiAudioDeviceClass::GetPreferredDeviceName(bool isInput)
{
    return isInput ? mPrefs.inputDeviceName : mPrefs.outputDeviceName;
}

zuncore::UTF16String WasapiAudioDeviceClass::GetPreferredDeviceUID(bool isInput)
{
    return isInput ? mPrefs.inputDeviceUID : mPrefs.outputDeviceUID;
}

// Handed to ReadWasapiPrefs as its source of default UIDs and names.
zuncore::UTF16String WasapiAudioDeviceClass::DefaultFor(bool isInput, bool isUID)
{
    return isUID ? GetDefaultDeviceUID(isInput) : GetDefaultDeviceName(isInput);
}

// --- devices --------------------------------------------------------------------------------------

void WasapiAudioDeviceClass::CreateDeviceInstance(AudioDevicePtr& out, const CreateDeviceData& data)
{
    // The base class goes first, and a device it creates is used as it is. If it makes none and
    // the UID names no card, out is left as the base class left it.
    AudioDeviceClass::CreateDeviceInstance(out, data);
    if (out)
        return;
    RebuildIfDirty();
    zuncore::UTF16String uid = data.deviceUID;
    zuncore::utility::ToUpperCase(uid);
    WasapiDeviceRecord card;
    if (!FindCard(uid, card))
        return;
    // A remote session forces shared mode without altering the stored preference, so exclusive
    // mode applies again to devices created after the session ends.
    const bool shared = win::Platform().IsRemoteSession() || !mPrefs.useExclusiveMode;
    // Called on the stream threads: the report is handled on the main thread; once the class is
    // gone it does nothing.
    const std::shared_ptr<DeviceChangeTarget> target = mDeviceChangeTarget;
    // The callback holds its own reference to the target, not to the class, so the mutex and owner
    // pointer outlive both the class and the device if a task is still queued.
    out = new WasapiAudioDevice(card, mPrefs.latency, shared, data.ioBlockSize, data.sampleRate,
                                [target](int event, const DeviceChangeVariant& change) {
                                    PostToLibraryMainThread([target, event, change] {
                                        // Held throughout the call, so the destructor cannot clear
                                        // the owner while the class is in use.
                                        std::lock_guard<std::mutex> lock(target->mutex);
                                        if (target->owner)
                                            target->owner->OnDeviceChangeMessage(std::uint32_t(event), change);
                                    });
                                    // Answers at once; the report itself is handled later, when
                                    // the main thread runs the task.
                                    return true;
                                });
}

// --- properties -----------------------------------------------------------------------------------

ErrorCode WasapiAudioDeviceClass::GetPropertyInfo(AudioDeviceProperty id, AudioDevicePropertyInfo* info)
{
    // A null info is left to the base class to answer, so the cases below can dereference it
    // freely.
    if (!info)
        return AudioDeviceClass::GetPropertyInfo(id, info);
    switch (id) {
    case kPropertySampleRate: {
        bool useDocumentRate = false;
        if (const auto userData = zunaudiodevice::GetUserData())
            userData->GetBool(kUserData_UseDocumentSamplerate, useDocumentRate);
        // The flag is true only in exclusive mode and when the user data does not ask for the
        // document's rate. Without user data the document flag stays false.
        return AnswerSampleRatePropertyInfo(*info, !useDocumentRate && mPrefs.useExclusiveMode);
    }
    case kPropertyIOBlockSize: return AnswerUnavailablePropertyInfo(*info);
    case kPropertyLatencyInMilliseconds: return AnswerLatencyPropertyInfo(*this, *info, std::nullopt);
    case kPropertyExclusiveMode: {
        info->shared = false;
        info->available = true;
        info->mutable_ = true;
        // The three flags are filled in before this check, so a caller passing the plain info type
        // still gets them along with the error; only the typed form receives the value.
        auto* values = dynamic_cast<AudioDevicePropertyInfoValues<bool>*>(info);
        if (!values)
            return kNoDevicePropertyInfoValuesError;
        bool exclusive = false;
        GetExclusiveMode(&exclusive);
        values->value = exclusive;
        values->hasValue = true;
        return kNoError;
    }
    default: return AudioDeviceClass::GetPropertyInfo(id, info);
    }
}

ErrorCode WasapiAudioDeviceClass::GetLatency(std::uint32_t* ms) { return AnswerLatencyMilliseconds(mPrefs.latency, ms); }

ErrorCode WasapiAudioDeviceClass::GetExclusiveMode(bool* out)
{
    // A null pointer is accepted and also answers kNoError.
    if (out)
        *out = mPrefs.useExclusiveMode;
    return kNoError;
}

ErrorCode WasapiAudioDeviceClass::SetLatency(int ms)
{
    // The new value is stored inside the callback, so ChangeClassSettingInBrackets controls when
    // it takes effect.
    return ChangeClassSettingInBrackets(ms, [&] { mPrefs.latency = ms; });
}

ErrorCode WasapiAudioDeviceClass::SetExclusiveMode(bool exclusive)
{
    // Starts at 0 because GetLatency writes nothing when the latency does not fit.
    std::uint32_t latency = 0;
    GetLatency(&latency);
    // The current latency is passed along unchanged. Capping it at 0x7FFFFFFF keeps the cast to
    // int from going negative: 3000000000 becomes 2147483647.
    return ChangeClassSettingInBrackets(int(std::min<std::uint32_t>(latency, 0x7FFFFFFF)), [&] {
        mPrefs.useExclusiveMode = exclusive;
        std::lock_guard<std::mutex> lock(mCardsMutex);
        // The offered rates follow the mode at once, using the rates already stored with each
        // card, so the list need not be rebuilt.
        for (auto& [key, card] : mCards)
            card.availableSampleRates = exclusive ? card.probedSampleRates : std::vector<float>{card.sampleRate};
    });
}

// --- preferences ----------------------------------------------------------------------------------

AudioDeviceClassPrefs& WasapiAudioDeviceClass::GetPrefs() { return mPrefs; }

bool WasapiAudioDeviceClass::ReadPrefsFromString(const zuncore::UTF16String& text)
{
    // The mode goes through SetExclusiveMode instead of straight into mPrefs, so the cards' rate
    // lists change with it.
    ReadWasapiPrefsFromString(text, mPrefs, [this](bool exclusive) { SetExclusiveMode(exclusive); });
    return false;
}

zuncore::serialization::Variant WasapiAudioDeviceClass::WritePrefs()
{
    TakeCurrentDeviceIntoPrefs(mPrefs);
    const AudioDeviceAccessorPtr current = zunaudiodevice::GetCurrentDevice();
    DeviceInfo listed;
    // With no current device, or one this class does not list, the rate written is the default of
    // the preferred output. If that lookup fails too, the stored rate is kept.
    if (!current || !GetDeviceInfo(current->GetDeviceUID(false), listed)) {
        float rate = 0.0f;
        if (GetDefaultSampleRate(mPrefs.outputDeviceUID, &rate) == kNoError)
            mPrefs.sampleRate = rate;
    }
    return WriteWasapiPrefs(mPrefs);
}

bool WasapiAudioDeviceClass::ReadPrefs(const zuncore::serialization::Variant& object)
{
    // Defaults are fetched through a callback, so the list is consulted, and possibly rebuilt,
    // only if the reader asks for one.
    return ReadWasapiPrefs(
        object, mPrefs, [this](bool isInput, bool isUID) { return DefaultFor(isInput, isUID); },
        [this](bool exclusive) { SetExclusiveMode(exclusive); });
}

} // namespace zunaudiodevice
