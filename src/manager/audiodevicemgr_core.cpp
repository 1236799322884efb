// The device manager's core: construction and teardown, host messages and the group-change swap,
// installing the current device, the class hooks, device and class messages, the debounced
// device-list bracket, restarts and the dropout counter.
#include "manager/audiodevicemgrimpl.h"

#include "library/debugflags.h"
#include "library/mainthread.h"
#include "classes/nullaudiodevice.h"
#include "classes/stackeddeviceaccess.h"
#include "device/devicelifetime.h"
#include "library/tracing.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/debug/debugmonitor.h>
#include <zuncore/proplist/proplist.h>
#include <zuncore/threads/eventloop.h>

#include <boost/bind/bind.hpp>

#include <chrono>
#include <thread>
#include <utility>

namespace zunaudiodevice {

namespace {

constexpr const char* kDebugMonitorName = "zunaudiodevice.AudioDeviceMgrImpl";
// Set on the device-list timer, which each list change arms; when it fires,
// OnTimedDeviceListChanged closes the burst.
constexpr unsigned kDeviceListQuietMs = 2000;
// Delay before RestartDevice tries again while device messages are still pending.
constexpr unsigned kRestartRetryMs = 100;
// With the 50 ms sleep below, SetCurrentDevice waits at most 21 * 50 = 1050 ms for other holders
// of the old device.
constexpr unsigned kReleaseWaitRounds = 21;
constexpr unsigned kReleaseWaitSleepMs = 50;

std::mutex& ReleaseWaitHookMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller must hold ReleaseWaitHookMutex while it uses the returned reference.
ReleaseWaitHook& ReleaseWaitHookStorage()
{
    static ReleaseWaitHook hook;
    return hook;
}

void TraceLate(const char* name)
{
    // Tested before the text is built, so a disabled trace costs no formatting.
    if (!LibraryTrace().Enabled())
        return;
    zuncore::UTF8StringStream line;
    line << "Late arriving " << name;
    TraceText(line.str());
}

void TraceDeviceMessage(AudioDevice::MessageWhat what, AudioDevice::MessageType type, int data)
{
    if (!LibraryTrace().Enabled())
        return;
    zuncore::UTF8StringStream line;
    line << "Received Device Message=" << static_cast<std::uint32_t>(what)
         << " with type=" << static_cast<std::uint32_t>(type) << " and data=" << data;
    TraceText(line.str());
}

// Counts down without going below zero; true when this call brought the count to zero.
bool DecrementToZero(std::atomic<std::uint32_t>& count, bool& wasZero)
{
    std::uint32_t value = count.load(std::memory_order_acquire);
    for (;;) {
        if (value == 0) {
            wasZero = true;
            return false;
        }
        // A failed exchange reloads value, so the loop tests the fresh count for zero before it
        // subtracts again.
        if (count.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel))
            break;
    }
    wasZero = false;
    // value is the count before this call: 1 means it reached zero here, while 2 leaves one outer
    // level open. wasZero separates an end that had no begin from an end that was merely nested.
    return value == 1;
}

} // namespace

// Class hooks enter through the gate. Closing it turns later calls into no-ops and waits until
// the calls in flight have left, so the manager is never used once its destructor runs.
struct AudioDeviceMgrImpl::HookGate {
    // Not owning. Null before the constructor opens the gate and again after Close, and Call then
    // does nothing.
    std::atomic<AudioDeviceMgrImpl*> manager{nullptr};
    std::atomic<int> inFlight{0};

    template <class F>
    void Call(F&& f)
    {
        // Lowers the count on every way out, including an exception from f; otherwise Close would
        // wait forever.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { count.fetch_sub(1, std::memory_order_seq_cst); }
        };
        // The count rises before the pointer is read, while Close clears the pointer before it
        // reads the count. In the single order of seq_cst operations, either this call sees null
        // or Close sees the call in flight. Reading the pointer first would let Close return with
        // a call about to use the manager.
        inFlight.fetch_add(1, std::memory_order_seq_cst);
        Leave leave{inFlight};
        if (AudioDeviceMgrImpl* m = manager.load(std::memory_order_seq_cst))
            f(*m);
    }

    // Must not be called from inside a hook, since it would wait for its own call to leave. For
    // the same reason a hook must not block on the thread that is closing the gate.
    void Close()
    {
        manager.store(nullptr, std::memory_order_seq_cst);
        while (inFlight.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
};

// ---------------------------------------------------------------------------------------------
// Construction and destruction

AudioDeviceMgrImpl::AudioDeviceMgrImpl() : mHookGate(std::make_shared<HookGate>())
{
    // Adapts the event loop of the calling thread, so the manager must be created on the thread
    // that is to run its tasks.
    mExecutor = zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
    // The thread that makes the manager is the library's main thread.
    SetLibraryMainThread(mExecutor);
    ResumeDeferredDeviceDestructions();
    mDeviceListTimer = std::make_unique<zuncore::threads::IdleCountdownTimer>();
    mAlive.store(true, std::memory_order_release);
    // Readers thus find a device object from the start and not a null pointer.
    mCurrentDevice = AudioDevicePtr(new NullAudioDevice(true));
    mDeviceListTimer->SetDuration(kDeviceListQuietMs);
    mUserData = boost::shared_ptr<zuncore::proplist::PropList>(new zuncore::proplist::PropList());
    // Opened once the members that hooks use are in place.
    mHookGate->manager.store(this, std::memory_order_seq_cst);
    // The callback holds a bare this, so it has to be unregistered before the object goes;
    // ReleaseDeviceAndClasses does that, guided by mMonitorRegistered.
    zuncore::debug::RegisterDebugMonitorCallback(kDebugMonitorName,
                                                 boost::bind(&AudioDeviceMgrImpl::DumpStatus, this, boost::placeholders::_1));
    mMonitorRegistered = true;
}

AudioDeviceMgrImpl::~AudioDeviceMgrImpl()
{
    // Does nothing if Retire has already run; otherwise the manager was dropped without being
    // retired and the work is done here.
    ReleaseDeviceAndClasses();
    // Later posts find no executor and return without queuing anything.
    mExecutor.reset();
    mAlive.store(false, std::memory_order_release);
    // The burst's end goes to this manager's receivers, whatever manager the process holds now.
    ReleaseDeviceListBracket();
    // The slot is disconnected before the timer it belongs to is destroyed.
    mTimerConnection.disconnect();
    mDeviceListTimer.reset();
}

AudioDeviceMgrPtr AudioDeviceMgrImpl::Create()
{
    // Two steps, because the constructor has no shared pointer to itself yet. PostTask and the
    // timer both lock the weak pointer that SetSelf stores, so without it posted tasks would be
    // dropped as late.
    AudioDeviceMgrPtr manager(new AudioDeviceMgrImpl());
    manager->SetSelf(manager);
    return manager;
}

void AudioDeviceMgrImpl::SetSelf(const AudioDeviceMgrPtr& self)
{
    mSelf = self;
    boost::weak_ptr<AudioDeviceMgrImpl> weak = self;
    // The slot holds a weak pointer, so the timer does not keep the manager alive. The locked
    // pointer then holds the manager for the length of the tick, and the route sends the tick's
    // messages to it.
    mTimerConnection = mDeviceListTimer->Connect([weak] {
        AudioDeviceMgrPtr manager = weak.lock();
        if (!manager || !manager->IsAlive())
            return;
        ScopedMessageRoute route(manager.get());
        manager->OnTimedDeviceListChanged();
    });
}

bool AudioDeviceMgrImpl::IsAlive() const { return mAlive.load(std::memory_order_acquire); }

void AudioDeviceMgrImpl::Retire()
{
    // Cleared first, so tasks already in the queue turn into no-ops. The object itself may live on
    // in the hands of another holder.
    mAlive.store(false, std::memory_order_release);
    ReleaseDeviceAndClasses();
}

void AudioDeviceMgrImpl::ReleaseDeviceAndClasses()
{
    // Retire and the destructor both come here; the second call must not close the gate or release
    // anything again.
    if (mReleased)
        return;
    mReleased = true;
    // The classes reach this manager no more; their calls in flight end first.
    mHookGate->Close();
    if (mMonitorRegistered) {
        zuncore::debug::UnregisterDebugMonitorCallback(kDebugMonitorName);
        mMonitorRegistered = false;
    }
    AudioDevicePtr previous;
    {
        // A null device takes the old one's place, so whoever still holds this manager keeps
        // getting a valid device object.
        AudioDevicePtr plain(new NullAudioDevice(true));
        std::lock_guard<std::mutex> lock(mStateMutex);
        previous = std::move(mCurrentDevice);
        mCurrentDevice = std::move(plain);
    }
    // The device's destructor runs outside mStateMutex, where it may call back into the manager
    // without deadlock, and before the classes are let go.
    previous.reset();
    SetDeviceClasses(std::vector<AudioDeviceClassPtr>());
}

// ---------------------------------------------------------------------------------------------
// Messages to the host

MessageSignal& AudioDeviceMgrImpl::GetSignal() { return mSignal; }

void AudioDeviceMgrImpl::SendMessage(MessageWhat what, MessageType type, int value, zuncore::UTF16String text,
                                     zuncore::UTF16String name)
{
    // Off while an outermost group end restores the real device; messages sent in that window are
    // dropped and so cannot start another swap.
    if (!mSendingEnabled)
        return;
    const bool group = type == MessageType::kGroupChange;
    if (what == MessageWhat::kBegin) {
        // Group changes alone move the depth; other types read it for the log line.
        const std::uint32_t depth = group ? mGroupDepth.fetch_add(1, std::memory_order_acq_rel) + 1
                                          : mGroupDepth.load(std::memory_order_acquire);
        // Goes out before the swap, so receivers of the outermost group begin can still look at
        // the real device.
        mSignal(what, type, value, text, name);
        LogMessage(type, true, static_cast<int>(depth));
        // From here to the matching end a substitute stands in for the real device. Nested begins,
        // depth 2 and up, leave the device alone, so several changes in one group cost a single
        // swap out and back.
        if (group && depth == 1) {
            mGroupChangeActive = true;
            mGroupError = kNoError;
            AudioDevicePtr substitute;
            {
                // No reference of ours may outlive the swap: SetCurrentDevice waits for other holders.
                const AudioDevicePtr real = GetCurrentAudioDevice();
                substitute = NullAudioDeviceClass::CreateSubstituteDevice(real);
            }
            SetCurrentDevice(substitute);
        }
        return;
    }
    if (what == MessageWhat::kEnd) {
        bool unmatched = false;
        bool outermost = false;
        // An end without a begin leaves the depth at 0 and outermost false: no device is restored,
        // but the signal still goes out.
        if (group)
            outermost = DecrementToZero(mGroupDepth, unmatched);
        LogMessage(type, false, static_cast<int>(mGroupDepth.load(std::memory_order_acquire)));
        if (outermost) {
            mGroupChangeActive = false;
            // Restoring the device may itself send messages; they are held back until the new
            // device is in place.
            mSendingEnabled = false;
            // This runs inside a bracket's destructor: nothing may leave it.
            try {
                // The result is kept for GetErrorOccuredDuringLastGroupChange. An exception is
                // turned into an error code as well, so the host sees both kinds of failure in one
                // place.
                mGroupError = RestoreRealDevice();
            } catch (const AudioDeviceError& error) {
                mGroupError = error.GetErrorCode();
            } catch (...) {
                mGroupError = kUnknown;
            }
            // A failure here is swallowed and leaves mGroupError as the restore set it.
            if (mSimulateProcessing) {
                try {
                    SimulateProcessingIfNullDevice();
                } catch (...) {
                }
            }
            mSendingEnabled = true;
        }
        // Sent after the restore, the mirror image of the begin: receivers of the outermost group
        // end see the restored device and its error code.
        mSignal(what, type, value, text, name);
        return;
    }
    mSignal(what, type, value, text, name);
}

void AudioDeviceMgrImpl::LogMessage(MessageType type, bool begin, int count)
{
    // Types without a name are not logged.
    const char* typeName = GetMessageTypeName(type);
    if (!typeName || !LibraryTrace().Enabled())
        return;
    zuncore::UTF8StringStream line;
    line << "Message Count: " << count << " - " << (begin ? "Begin Message Received: " : "End Message Received: ")
         << typeName;
    TraceText(line.str());
}

// ---------------------------------------------------------------------------------------------
// Current device and classes

void AudioDeviceMgrImpl::SetCurrentDevice(const AudioDevicePtr& device)
{
    // A null pointer is ignored, so this method never leaves the manager without a device.
    if (!device)
        return;
    AudioDevicePtr old;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        old = mCurrentDevice;
        mCurrentDevice = device;
    }
    // Runs after the swap and with the mutex released, since std::mutex cannot be locked again by
    // code that reads the current device.
    UpdatePortsAndChannelMaps();
    if (old && old != device) {
        // old is itself one reference, so a count of 2 or more means someone else still holds the
        // device. After the last round the swap goes on regardless, and the device then lives
        // until that holder lets go.
        for (unsigned round = 1; old->GetRefCount() >= 2 && round <= kReleaseWaitRounds; ++round) {
            TraceText("Need to wait until last ref of old device is released");
            ReleaseWaitHook hook;
            {
                // Copied under its mutex and called outside it, so the hook may replace itself.
                std::lock_guard<std::mutex> lock(ReleaseWaitHookMutex());
                hook = ReleaseWaitHookStorage();
            }
            if (hook)
                hook(round);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kReleaseWaitSleepMs));
        }
    }
    // Usually the last reference: the old device is destroyed here, on this thread, before the
    // caller goes on.
    old.reset();
}

AudioDeviceAccessorPtr AudioDeviceMgrImpl::GetCurrentDevice() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Built from the bare pointer while the lock is held, so a swap on another thread cannot
    // release the device in between.
    return AudioDeviceAccessorPtr(mCurrentDevice.get());
}

AudioDevicePtr AudioDeviceMgrImpl::GetCurrentAudioDevice() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mCurrentDevice;
}

void AudioDeviceMgrImpl::SetDeviceClasses(const std::vector<AudioDeviceClassPtr>& classes)
{
    // The callbacks share the gate and do not capture this. A class that outlives the manager can
    // still call them, and the closed gate turns the calls into no-ops.
    const std::shared_ptr<HookGate> gate = mHookGate;
    for (const AudioDeviceClassPtr& cls : classes) {
        if (!cls)
            continue;
        cls->SetClassMessageCallback([gate](AudioDeviceClass::MessageType type, int data, zuncore::UTF16String text) {
            gate->Call([&](AudioDeviceMgrImpl& m) { m.OnDeviceClassMessage(type, data, std::move(text)); });
        });
        cls->SetDeviceMessageCallback(
            [gate](AudioDevicePtr sender, AudioDevice::MessageWhat what, AudioDevice::MessageType type, int data) {
                gate->Call([&](AudioDeviceMgrImpl& m) { m.OnDeviceMessage(std::move(sender), what, type, data); });
            });
        cls->SetUIThreadExecutor([gate](const boost::function<void()>& task, unsigned delayMs) {
            gate->Call([&](AudioDeviceMgrImpl& m) { m.ExecuteOnUIThread(task, delayMs); });
        });
    }
    std::vector<AudioDeviceClassPtr> previous;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The old list is swapped out under the lock and cleared after it, so class destructors do
        // not run with mStateMutex held.
        previous.swap(mClasses);
        mClasses = classes;
    }
    previous.clear();
}

std::vector<AudioDeviceClassPtr> AudioDeviceMgrImpl::GetDeviceClasses() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Returns a copy, so the caller can walk the list without the lock and its classes stay alive
    // meanwhile.
    return mClasses;
}

// Returns an empty pointer for an unknown identifier; null entries in the list are skipped.
AudioDeviceClassPtr AudioDeviceMgrImpl::FindClass(std::uint32_t classId) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    for (const AudioDeviceClassPtr& cls : mClasses) {
        if (cls && cls->GetClassID() == classId)
            return cls;
    }
    return AudioDeviceClassPtr();
}

// ---------------------------------------------------------------------------------------------
// Posting

void AudioDeviceMgrImpl::ExecuteOnUIThread(const boost::function<void()>& task, unsigned delayMs)
{
    // Unlike PostTask, this does not check that the manager is alive when the task runs, so the
    // task must not rely on it.
    const zuncore::threads::ExecutorPtr executor = mExecutor;
    if (executor && task)
        executor->Post(task, delayMs);
}

void AudioDeviceMgrImpl::PostTask(const boost::function<void(AudioDeviceMgrImpl&)>& task, unsigned delayMs,
                                  const char* lateName)
{
    const zuncore::threads::ExecutorPtr executor = mExecutor;
    if (!executor || !task)
        return;
    // The queue holds a weak pointer, so a waiting task does not delay the manager's destruction.
    boost::weak_ptr<AudioDeviceMgrImpl> weak = mSelf;
    executor->Post(
        [weak, task, lateName] {
            AudioDeviceMgrPtr manager = weak.lock();
            // Both tests are needed: a retired manager can still be locked while another holder
            // has it, but its device and classes are gone.
            if (!manager || !manager->IsAlive()) {
                if (lateName)
                    TraceLate(lateName);
                return;
            }
            // Keeps the task's messages with this manager even if the process has moved on to
            // another one.
            ScopedMessageRoute route(manager.get());
            task(*manager);
        },
        delayMs);
}

void AudioDeviceMgrImpl::PostTask(const boost::function<void(AudioDeviceMgrImpl&)>& task, unsigned delayMs)
{
    // Without a name, a task that comes too late is dropped with no trace line.
    PostTask(task, delayMs, nullptr);
}

void AudioDeviceMgrImpl::PostRequest(const boost::function<void(AudioDeviceMgrImpl&)>& operation, const char* lateName,
                                     std::uint64_t asker)
{
    PostTask(
        [operation, lateName, asker](AudioDeviceMgrImpl& m) {
            // Only the identity is kept: a reference here would hold the device across the swap.
            const AudioDevice* suspended = m.GetCurrentAudioDevice().get();
            // Checked when the task runs and not when it was posted, because the host may have
            // changed devices in between; the request of a device no longer in use must not alter
            // its successor.
            if (m.IsDeviceInUse(asker))
                operation(m);
            else
                TraceLate(lateName);
            // A device the operation did not replace (a reload of the null device, a refused
            // setting) would otherwise stay suspended; pending change messages lift it themselves.
            const AudioDevicePtr current = m.GetCurrentAudioDevice();
            // Compares identity alone. If the operation installed another device, the suspension
            // went with the old one; if messages are pending, the last of them resumes processing,
            // and lifting it here would be too early.
            if (current && current.get() == suspended && m.GetPendingDeviceMessages() == 0)
                current->SetProcessingSuspended(false);
        },
        0, lateName);
}

bool AudioDeviceMgrImpl::IsDeviceInUse(std::uint64_t asker) const
{
    // 0 stands for a request without a sender, which is accepted for whatever device is current.
    if (asker == 0)
        return true;
    const AudioDevicePtr current = GetCurrentAudioDevice();
    if (!current)
        return false;
    if (current->GetInstanceID() == asker)
        return true;
    // The current device may be a stack of separate input and output members; a request from
    // either member counts as its own.
    if (const StackedDeviceAccess* stacked = AsStackedDevice(current.get())) {
        for (const bool input : {true, false}) {
            const AudioDevicePtr member = stacked->GetMemberDevice(input);
            if (member && member->GetInstanceID() == asker)
                return true;
        }
    }
    return false;
}

void AudioDeviceMgrImpl::SuspendCurrentDevice(bool suspended)
{
    if (OnLibraryMainThread()) {
        if (const AudioDevicePtr device = GetCurrentAudioDevice())
            device->SetProcessingSuspended(suspended);
        return;
    }
    // An I/O thread never waits for the main thread: the flag at once when the current device can
    // be read without waiting (ProcessIOBlock skips from its next block), and the full suspension
    // (the device mutex, a Windows device's pause of its output) on the main thread.
    {
        std::unique_lock<std::mutex> lock(mStateMutex, std::try_to_lock);
        if (lock.owns_lock() && mCurrentDevice)
            mCurrentDevice->SetProcessingSuspendedFlag(suspended);
    }
    // The task runs on the main thread and so takes the first branch, which does not post again.
    PostTask([suspended](AudioDeviceMgrImpl& m) { m.SuspendCurrentDevice(suspended); }, 0);
}

// ---------------------------------------------------------------------------------------------
// Device and class messages

void AudioDeviceMgrImpl::OnDeviceMessage(AudioDevicePtr sender, AudioDevice::MessageWhat what,
                                         AudioDevice::MessageType type, int data)
{
    // On any thread, audio threads included: one atomic add, nothing else.
    if (what == AudioDevice::kDeviceMessageRequest && type == AudioDevice::kReportDropouts) {
        mDropoutCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (what != AudioDevice::kDeviceMessageRequest) {
        // fetch_add returns the old count, so just the first pending message suspends. Three quick
        // messages raise it to 3 with one suspension, and processing resumes when the third has
        // been handled.
        if (mPendingDeviceMessages.fetch_add(1, std::memory_order_acq_rel) == 0)
            SuspendCurrentDevice(true);
        // The trace line is built where it allocates nothing that matters: on the main thread.
        const bool traceHere = OnLibraryMainThread();
        if (traceHere)
            TraceDeviceMessage(what, type, data);
        // The captured sender keeps the device alive until its message is handled, because the
        // handler reads its UID and name.
        PostTask(
            [sender, what, type, data, traceHere](AudioDeviceMgrImpl& m) {
                if (!traceHere)
                    TraceDeviceMessage(what, type, data);
                m.ProcessDeviceChangedOnUIThread(sender, what, type, data);
            },
            0, "ProcessDeviceChangedOnUIThread");
        return;
    }
    // The request goes with the number of the device that asked, which holds nothing: by the time
    // it runs the host may have released that device or selected another one.
    const std::uint64_t asker = sender ? sender->GetInstanceID() : 0;
    switch (type) {
    case AudioDevice::kRequestRestart:
        // Suspends at once, before the posted request gets its turn; PostRequest lifts the
        // suspension if the same device stays in place.
        SuspendCurrentDevice(true);
        PostRequest([asker](AudioDeviceMgrImpl& m) { m.RestartDevice(asker); }, "RestartDevice", asker);
        break;
    case AudioDevice::kRequestSampleRate: {
        SuspendCurrentDevice(true);
        // The rate travels in the integer payload: 44100 becomes 44100.0f.
        const float rate = static_cast<float>(data);
        PostRequest([rate](AudioDeviceMgrImpl& m) { m.SetSampleRate(rate); }, "SetSampleRate", asker);
        break;
    }
    case AudioDevice::kRequestIOBlockSize:
        SuspendCurrentDevice(true);
        PostRequest([data](AudioDeviceMgrImpl& m) { m.SetIOBlockSize(data); }, "SetIOBlockSize", asker);
        break;
    case AudioDevice::kRequestReload:
        SuspendCurrentDevice(true);
        PostRequest([](AudioDeviceMgrImpl& m) { m.ReloadCurrentDevice(); }, "ReloadCurrentDevice", asker);
        break;
    // Unknown requests are ignored without suspending the device, since nothing would follow to
    // resume it.
    default:
        break;
    }
}

void AudioDeviceMgrImpl::ProcessDeviceChangedOnUIThread(AudioDevicePtr sender, AudioDevice::MessageWhat what,
                                                        AudioDevice::MessageType type, int data)
{
    if (!IsAlive()) {
        TraceLate("ProcessDeviceChangedOnUIThread");
        return;
    }
    // The count this message raised goes down whatever a receiver does.
    struct Settle {
        AudioDeviceMgrImpl& manager;
        ~Settle()
        {
            bool wasZero = false;
            if (DecrementToZero(manager.mPendingDeviceMessages, wasZero))
                manager.SuspendCurrentDevice(false);
        }
    } settle{*this};

    const std::uint32_t deviceType = static_cast<std::uint32_t>(type);
    if (!mSendingEnabled || deviceType > AudioDevice::kNameChanged)
        return;
    // The host's message types repeat the device types in the same order from 4 on, so device type
    // 2 becomes host type 6. The two enumerations must be changed together.
    const MessageType hostType = static_cast<MessageType>(4 + deviceType);
    const zuncore::UTF16String name = sender ? sender->GetDeviceUID(false) : kInvalidDeviceUID;
    zuncore::UTF16String text;
    if (type == AudioDevice::kNameChanged && sender)
        text = sender->GetDeviceName(false);
    const int depth = static_cast<int>(mGroupDepth.load(std::memory_order_acquire));
    switch (what) {
    case AudioDevice::kDeviceMessageBegin:
        // Signalled directly and not through SendMessage, so device messages neither move the
        // group depth nor swap the device.
        mSignal(MessageWhat::kBegin, hostType, data, text, name);
        LogMessage(hostType, true, depth);
        break;
    case AudioDevice::kDeviceMessageEnd:
        LogMessage(hostType, false, depth);
        mSignal(MessageWhat::kEnd, hostType, data, text, name);
        break;
    default:
        mSignal(MessageWhat::kChange, hostType, data, text, name);
        break;
    }
}

void AudioDeviceMgrImpl::OnDeviceClassMessage(AudioDeviceClass::MessageType type, int data, zuncore::UTF16String text)
{
    // Classes may report from any thread; the work moves to the main thread, with the text copied
    // into the task.
    PostTask([type, data, text](AudioDeviceMgrImpl& m) { m.ProcessDeviceClassChangedOnUIThread(type, data, text); }, 0,
             "ProcessDeviceClassChangedOnUIThread");
}

void AudioDeviceMgrImpl::ProcessDeviceClassChangedOnUIThread(AudioDeviceClass::MessageType type, int data,
                                                             zuncore::UTF16String text)
{
    if (!IsAlive()) {
        TraceLate("ProcessDeviceClassChangedOnUIThread");
        return;
    }
    if (LibraryTrace().Enabled()) {
        zuncore::UTF8StringStream line;
        line << "Received Device Class Message=" << static_cast<std::uint32_t>(type) << " and data=" << data
             << " and string:" << text;
        TraceText(line.str());
    }
    switch (type) {
    case AudioDeviceClass::kDeviceListChanged:
        mDeviceListTimer->ArmTimer();
        // The first change of a burst opens the bracket; later ones just arm the timer, so the
        // host sees one begin and one end for the whole burst.
        if (!mDeviceListBracket) {
            ScopedMessageRoute route(this);
            mDeviceListBracket = ScSignalBeginEndPtr(new ScSignalBeginEnd(MessageType::kDeviceListChanged, kInvalidDeviceUID));
        }
        break;
    case AudioDeviceClass::kDeviceChanged: {
        ScopedMessageRoute route(this);
        // Here the text is passed as the bracket's name, while for a string message it is the
        // payload of the success signal.
        ScSignalBeginEnd bracket(MessageType::kDeviceChanged, text);
        bracket.SignalSuccess(data, zuncore::UTF16String());
        break;
    }
    case AudioDeviceClass::kStringMessage: {
        ScopedMessageRoute route(this);
        ScSignalBeginEnd bracket(MessageType::kDeviceStringMessage, kInvalidDeviceUID);
        bracket.SignalSuccess(data, text);
        break;
    }
    default:
        break;
    }
}

void AudioDeviceMgrImpl::ReleaseDeviceListBracket()
{
    ScSignalBeginEndPtr bracket;
    // Emptied before the bracket is destroyed, so a list change reported by a receiver of the end
    // opens a new bracket and does not find the dying one.
    bracket.swap(mDeviceListBracket);
    if (!bracket)
        return;
    ScopedMessageRoute route(this);
    bracket.reset();
}

void AudioDeviceMgrImpl::OnTimedDeviceListChanged()
{
    TraceText("Received timed device list changed");
    // Nothing thrown here may keep the bracket below from closing. The local device reference also
    // ends with this block, so a receiver that starts a group change does not have to wait for it.
    try {
        const AudioDevicePtr device = GetCurrentAudioDevice();
        // Done ahead of the end message, so receivers of that message see the members already
        // replaced.
        if (device)
            device->ReplaceDeadMembers();
        if (mSimulateProcessing)
            SimulateProcessingIfNullDevice();
    } catch (...) {
    }
    if (mDeviceListBracket) {
        ScopedMessageRoute route(this);
        try {
            mDeviceListBracket->SignalSuccess(0, zuncore::UTF16String());
        } catch (...) {
        }
        ReleaseDeviceListBracket();
    }
}

void AudioDeviceMgrImpl::RestartDevice(std::uint64_t asker)
{
    // Repeated here because a retry is posted through PostTask, which does not check the asker
    // again.
    if (!IsAlive() || !IsDeviceInUse(asker)) {
        TraceLate("RestartDevice");
        return;
    }
    // While device messages are pending the restart is put off by 100 ms, as often as it takes;
    // each retry starts again at the checks above.
    if (mPendingDeviceMessages.load(std::memory_order_acquire) > 0) {
        TraceText("Restart device retried");
        PostTask([asker](AudioDeviceMgrImpl& m) { m.RestartDevice(asker); }, kRestartRetryMs, "RestartDevice");
        return;
    }
    TraceText("Restart device");
    ScopedMessageRoute route(this);
    // A restart is a group change with nothing in it: the begin swaps the device for a substitute
    // and the end restores it. Locals are destroyed in reverse order, so the selection message
    // ends inside the group.
    ScSignalBeginEnd group(MessageType::kGroupChange, kInvalidDeviceUID);
    ScSignalBeginEnd selected(MessageType::kNewDeviceSelected, kInvalidDeviceUID);
    selected.SignalSuccess(0, zuncore::UTF16String());
    group.SignalSuccess(0, zuncore::UTF16String());
}

// ---------------------------------------------------------------------------------------------
// Small state

int AudioDeviceMgrImpl::GetDropoutCount()
{
    // Reads and clears in one atomic step, so a dropout reported at the same moment is counted
    // either now or next time.
    return static_cast<int>(mDropoutCount.exchange(0, std::memory_order_acq_rel));
}

// Leaves the count in place, unlike GetDropoutCount.
unsigned AudioDeviceMgrImpl::PeekDropoutCount() const { return mDropoutCount.load(std::memory_order_acquire); }

// Cleared at the outermost group begin and set at its end, so during a group change it does not
// yet hold that change's result.
ErrorCode AudioDeviceMgrImpl::GetErrorOccuredDuringLastGroupChange() const { return mGroupError; }

// Sets the flag alone; it takes effect at the next outermost group end or timed device-list
// change.
void AudioDeviceMgrImpl::SetSimulateProcessingOnNonFunctionalDevice(bool simulate) { mSimulateProcessing = simulate; }

bool AudioDeviceMgrImpl::GetSimulateProcessing() const { return mSimulateProcessing; }

void AudioDeviceMgrImpl::SimulateProcessingIfNullDevice()
{
    // A real device is not started from here.
    if (!IsNullAudioDevice(false))
        return;
    const AudioDevicePtr device = GetCurrentAudioDevice();
    if (device)
        device->Start();
}

// Already false while the outermost end restores the real device.
bool AudioDeviceMgrImpl::IsGroupChangeActive() const { return mGroupChangeActive; }

unsigned AudioDeviceMgrImpl::GetGroupDepth() const { return mGroupDepth.load(std::memory_order_acquire); }

unsigned AudioDeviceMgrImpl::GetPendingDeviceMessages() const
{
    return mPendingDeviceMessages.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Free functions of the core

bool IsForceNoDevices() { return ReadDebugFlag(DebugFlagForceNoDevices()); }

// The hook replaces the sleep between rounds in SetCurrentDevice and receives the round number,
// starting at 1. An empty hook brings the sleep back.
void SetReleaseWaitHookForTesting(const ReleaseWaitHook& hook)
{
    std::lock_guard<std::mutex> lock(ReleaseWaitHookMutex());
    ReleaseWaitHookStorage() = hook;
}

} // namespace zunaudiodevice
