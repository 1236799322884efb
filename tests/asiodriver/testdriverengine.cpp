// The test driver's engine: configuration, log and counters (process-wide, behind one mutex) and
// the driver objects. The host is never called with the mutex held.
#include "asiodriver/testdriverengine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zadasio {

namespace asio = zunaudiodevice::asio;

namespace {

// Caps the stored entries only; the per-call counts go on rising past it.
constexpr std::size_t kLogLimit = 100000;

// State shared by all driver objects and the C functions, read and written under `mutex`. `newest`
// does not own its object: the constructor sets it and the destructor clears it.
struct Globals {
    std::mutex mutex;
    ZadAsioConfig config;
    std::vector<ZadAsioLogEntry> log;
    std::int32_t counts[kZadCallCount] = {};
    std::int32_t liveObjects = 0;
    Driver* newest = nullptr;
};

// Fills the rest of the field with zeros. A text of `size` characters or more is cut and gets no
// terminator, so readers must go by the field's size.
void SetText(char* out, std::size_t size, const char* text)
{
    std::memset(out, 0, size);
    std::strncpy(out, text, size);
}

ZadAsioConfig DefaultConfig()
{
    ZadAsioConfig c;
    // Zero is the off state for what is not set below: no failure codes, an empty error message
    // and no control panel fault. A zeroed injection names call 0, which is kZadInit, but its kind
    // is kZadInjectNothing, so it does nothing.
    std::memset(&c, 0, sizeof c);
    SetText(c.driverName, sizeof c.driverName, "ZAD Test ASIO");
    c.driverVersion = 1;
    c.realtime = 1;
    c.timeInfoMode = kZadTimeInfoAsk;
    c.inputs = 2;
    c.outputs = 2;
    // All 16 channels are filled although only 2 each way are reported, so a test can raise
    // `inputs` or `outputs` and still find named Float32 channels.
    for (std::int32_t i = 0; i < kZadAsioMaxChannels; ++i) {
        c.inputChannels[i].type = asio::kAsioFloat32LE;
        c.outputChannels[i].type = asio::kAsioFloat32LE;
        SetText(c.inputChannels[i].name, sizeof c.inputChannels[i].name, ("In " + std::to_string(i + 1)).c_str());
        SetText(c.outputChannels[i].name, sizeof c.outputChannels[i].name, ("Out " + std::to_string(i + 1)).c_str());
    }
    c.minimumSize = 64;
    c.maximumSize = 2048;
    c.preferredSize = 256;
    c.granularity = -1; // powers of two
    c.rates[0] = 44100;
    c.rates[1] = 48000;
    c.rateCount = 2;
    c.currentRate = 44100;
    c.inputLatency = 256;
    c.outputLatency = 512;
    c.clockCount = 1;
    SetText(c.clockNames[0], sizeof c.clockNames[0], "Internal");
    c.currentClock = 0;
    c.outputReadyAnswer = asio::ASE_OK;
    return c;
}

Globals& G()
{
    // The initialization of a local static is thread-safe. The object is never deleted, so a
    // driver released late in the process's shutdown still finds its mutex and counters.
    static Globals* globals = [] {
        auto* g = new Globals;
        g->config = DefaultConfig();
        return g;
    }();
    return *globals;
}

std::uint64_t ThreadId()
{
#ifdef _WIN32
    return ::GetCurrentThreadId();
#else
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
#endif
}

// Returns a copy, so a driver call works on one consistent snapshot even if a test changes the
// configuration meanwhile. The mutex is not recursive: calling this while holding it would
// deadlock.
ZadAsioConfig Config()
{
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().config;
}

// Takes the mutex itself, so callers must have let go of it. The thread recorded is the one that
// calls Log, which for a callback is the thread that called the host.
void Log(std::int32_t call, std::int32_t classIndex, std::int32_t result, std::int32_t argument, double value,
         const void* pointer)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    ++G().counts[call];
    if (G().log.size() < kLogLimit)
        G().log.push_back({call, classIndex, ThreadId(), result, argument, value, pointer});
}

// ZAD_ASIO_FILE as the driver opens it; under Wine a Unix path is reached through drive Z:.
std::string OutputPath()
{
    const char* path = std::getenv("ZAD_ASIO_FILE");
    if (!path || !*path)
        return {};
    std::string out = path;
#ifdef _WIN32
    // For example, "/tmp/out.raw" becomes "Z:/tmp/out.raw" here and "Z:\tmp\out.raw" after the
    // replacement below. A path that already has a drive letter only gets its slashes turned.
    if (out[0] == '/')
        out = "Z:" + out;
    std::replace(out.begin(), out.end(), '/', '\\');
#endif
    return out;
}

bool Contains(const double* rates, std::int32_t count, double rate)
{
    // The clamp keeps the search inside the array whatever `rateCount` a test sets. The comparison
    // is exact, so 44100.5 does not match 44100.
    const double* end = rates + std::clamp(count, 0, kZadAsioMaxRates);
    return std::find(rates, end, rate) != end;
}

std::int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// --- driver objects -------------------------------------------------------------------------------

Driver::Driver(std::int32_t classIndex) : mClassIndex(classIndex)
{
    {
        // The inner scope ends the lock before Log takes the same mutex.
        std::lock_guard<std::mutex> lock(G().mutex);
        ++G().liveObjects;
        G().newest = this;
    }
    Log(kZadObjectCreated, mClassIndex, 0, 0, 0, nullptr);
}

Driver::~Driver()
{
    // Injected callbacks run first, while the object still has its thread and still counts as
    // live.
    RunInjections(kZadObjectReleased);
    StopThread();
    // StopThread leaves the thread joinable only when running on that thread itself. Destroying a
    // std::thread that is still joinable would terminate the program.
    if (mThread.joinable())
        mThread.detach(); // released from a callback on its own thread
    if (mOutput)
        std::fclose(mOutput);
    Log(kZadObjectReleased, mClassIndex, 0, 0, 0, nullptr);
    std::lock_guard<std::mutex> lock(G().mutex);
    --G().liveObjects;
    // An older object does not take over again: with A made before B, releasing B leaves no newest
    // object even while A lives.
    if (G().newest == this)
        G().newest = nullptr;
}

// Counts nothing yet: the failure the call is configured to answer now (0 for none).
ASIOError Driver::Enter(ZadAsioCall call)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    const ZadAsioFailure& failure = G().config.failures[call];
    if (failure.code == 0)
        return asio::ASE_OK;
    // The count does not include the present call yet. With times = 2, the calls that find counts
    // 0 and 1 fail and the one that finds 2 succeeds. Calls made since the last reset count even
    // if they came before the failure was configured.
    if (failure.times > 0 && G().counts[call] >= failure.times)
        return asio::ASE_OK;
    return failure.code;
}

// Logging comes first, so injections that depend on `times` see a count that already includes this
// call.
void Driver::Leave(ZadAsioCall call, std::int32_t result, std::int32_t argument, double value, const void* pointer)
{
    Log(call, mClassIndex, result, argument, value, pointer);
    RunInjections(call);
}

void Driver::RunInjections(ZadAsioCall call)
{
    // Configuration and count are copied under the lock and used after it is released. The host
    // may call the driver again from inside a callback, and those calls take the same mutex.
    ZadAsioConfig config;
    std::int32_t made = 0;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        config = G().config;
        made = G().counts[call];
    }
    const ASIOCallbacks* callbacks = mCallbacks.load();
    // The pointer is null until CreateBuffers has succeeded once, so injections on earlier calls
    // have no effect.
    if (!callbacks)
        return;
    for (const ZadAsioInjection& injection : config.injections) {
        // For a call that arrives through Leave, `made` includes that call, hence the strict
        // comparison: with times = 1 the first call (made = 1) injects and the second (made = 2)
        // does not.
        if (injection.call != call || (injection.times > 0 && made > injection.times))
            continue;
        if (injection.kind == kZadInjectMessage && callbacks->asioMessage) {
            // The callback is logged only after it returns, since its answer is part of the entry.
            // Driver calls the host makes from inside it therefore come earlier in the log.
            const std::int32_t answer = callbacks->asioMessage(injection.selector, injection.value, nullptr, nullptr);
            Log(kZadCallbackAsioMessage, mClassIndex, answer, injection.selector, 0, nullptr);
        } else if (injection.kind == kZadInjectRateChange && callbacks->sampleRateDidChange) {
            callbacks->sampleRateDidChange(injection.rate);
            Log(kZadCallbackSampleRateDidChange, mClassIndex, 0, 0, injection.rate, nullptr);
        }
    }
}

ASIOBool Driver::Init(void* systemReference)
{
    // A configured failure reaches the host only as false; its code appears neither in the answer
    // nor in the log.
    const ASIOBool result = Enter(kZadInit) == asio::ASE_OK ? asio::kAsioTrue : asio::kAsioFalse;
    Leave(kZadInit, result, 0, 0, systemReference);
    return result;
}

// Copies all 32 bytes whether or not they hold a terminator, so `name` must have room for them.
// Enter is not consulted, so a failure configured for this call has no effect; the version and
// error message calls work the same way.
void Driver::GetDriverName(char* name)
{
    std::memcpy(name, Config().driverName, sizeof(ZadAsioConfig::driverName));
    Leave(kZadGetDriverName, 0);
}

std::int32_t Driver::GetDriverVersion()
{
    const std::int32_t version = Config().driverVersion;
    Leave(kZadGetDriverVersion, version);
    return version;
}

void Driver::GetErrorMessage(char* text)
{
    std::memcpy(text, Config().errorMessage, sizeof(ZadAsioConfig::errorMessage));
    Leave(kZadGetErrorMessage, 0);
}

ASIOError Driver::Start()
{
    ASIOError result = Enter(kZadStart);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        const ASIOCallbacks* callbacks = mCallbacks.load();
        // Both are checked because disposing the buffers clears mHasBuffers but keeps the
        // callbacks. Starting a driver that already runs skips all of this and answers ASE_OK.
        if (!mHasBuffers || !callbacks) {
            result = asio::kAsioErrorNotPresent;
        } else if (!mRunning.load()) {
            bool useTimeInfo = config.timeInfoMode == kZadTimeInfoAlways;
            if (config.timeInfoMode == kZadTimeInfoAsk && callbacks->asioMessage) {
                const std::int32_t supported =
                    callbacks->asioMessage(asio::kAsioSelectorSupported, asio::kAsioSupportsTimeInfo, nullptr, nullptr);
                Log(kZadCallbackAsioMessage, mClassIndex, supported, asio::kAsioSelectorSupported, 0, nullptr);
                // The host has to answer 1 twice, first that it knows the selector and then that
                // it wants time info. Any other answer leaves plain bufferSwitch in use.
                if (supported == 1) {
                    const std::int32_t answer =
                        callbacks->asioMessage(asio::kAsioSupportsTimeInfo, 0, nullptr, nullptr);
                    Log(kZadCallbackAsioMessage, mClassIndex, answer, asio::kAsioSupportsTimeInfo, 0, nullptr);
                    useTimeInfo = answer == 1;
                }
            }
            // Assigning a new thread over a joinable std::thread would terminate the program.
            StopThread(); // a thread that a stop on itself left behind
            // Set after StopThread, which clears it, and before the thread is made, whose loop
            // would otherwise end at once.
            mRunning = true;
            // The rate is captured by value, so a later SetSampleRate changes the rate reported in
            // the time info but not the pace of a thread already running. In manual mode only the
            // flag is set.
            if (config.realtime)
                mThread = std::thread([this, rate = config.currentRate, useTimeInfo] { Run(rate, useTimeInfo); });
        }
    }
    Leave(kZadStart, result);
    return result;
}

ASIOError Driver::Stop()
{
    ASIOError result = Enter(kZadStop);
    if (result == asio::ASE_OK) {
        // A thread cannot join itself. Clearing the flag lets Run finish the current switch and
        // leave its loop; the thread is joined later by the next Start, Stop or DisposeBuffers
        // made from another thread.
        if (mThread.joinable() && mThread.get_id() == std::this_thread::get_id())
            mRunning = false; // called from a callback on the driver's thread: it ends after it
        else
            StopThread();
        if (mOutput)
            std::fflush(mOutput);
    }
    Leave(kZadStop, result);
    return result;
}

// Can be called repeatedly and without a thread. When called from any thread but the driver's own,
// the driver's thread has ended on return, which DisposeBuffers relies on before it frees the
// buffers.
void Driver::StopThread()
{
    mRunning = false;
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

void Driver::Run(double rate, bool useTimeInfo)
{
    using namespace std::chrono;
    // One buffer's duration: 256 samples at 44100 Hz give about 5.8 ms. A rate of zero or less
    // falls back to 44100, which avoids dividing by zero.
    const auto period = duration_cast<steady_clock::duration>(duration<double>(mSize / (rate > 0 ? rate : 44100.0)));
    auto next = steady_clock::now();
    std::int32_t index = 0;
    while (mRunning.load()) {
        // The deadline moves on from the previous deadline, not from the present time, so small
        // delays do not add up. After a long callback the overdue switches follow without sleeping
        // until the schedule is met again.
        next += period;
        std::this_thread::sleep_until(next);
        // The flag may have been cleared during the sleep; without this check, stopping would
        // still cost the host one more switch.
        if (!mRunning.load())
            break;
        Switch(index, useTimeInfo);
        index ^= 1;
    }
}

// Reports the configured counts as they are, even above 16, while GetChannelInfo and CreateBuffers
// accept only channels the arrays can hold. On failure the outputs stay untouched, as in the other
// getters here.
ASIOError Driver::GetChannels(std::int32_t* inputs, std::int32_t* outputs)
{
    ASIOError result = Enter(kZadGetChannels);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        *inputs = config.inputs;
        *outputs = config.outputs;
    }
    Leave(kZadGetChannels, result);
    return result;
}

ASIOError Driver::GetLatencies(std::int32_t* input, std::int32_t* output)
{
    ASIOError result = Enter(kZadGetLatencies);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        *input = config.inputLatency;
        *output = config.outputLatency;
    }
    Leave(kZadGetLatencies, result);
    return result;
}

ASIOError Driver::GetBufferSize(std::int32_t* minimum, std::int32_t* maximum, std::int32_t* preferred,
                                std::int32_t* granularity)
{
    ASIOError result = Enter(kZadGetBufferSize);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        *minimum = config.minimumSize;
        *maximum = config.maximumSize;
        *preferred = config.preferredSize;
        *granularity = config.granularity;
    }
    Leave(kZadGetBufferSize, result);
    return result;
}

ASIOError Driver::CanSampleRate(ASIOSampleRate rate)
{
    ASIOError result = Enter(kZadCanSampleRate);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        result = Contains(config.rates, config.rateCount, rate) ? asio::ASE_OK : asio::kAsioErrorNoClock;
    }
    Leave(kZadCanSampleRate, result, 0, rate);
    return result;
}

ASIOError Driver::GetSampleRate(ASIOSampleRate* rate)
{
    ASIOError result = Enter(kZadGetSampleRate);
    if (result == asio::ASE_OK)
        *rate = Config().currentRate;
    Leave(kZadGetSampleRate, result);
    return result;
}

ASIOError Driver::SetSampleRate(ASIOSampleRate rate)
{
    ASIOError result = Enter(kZadSetSampleRate);
    if (result == asio::ASE_OK) {
        // Changes the shared configuration itself, since Config() would only give a copy. The new
        // rate therefore holds for every driver object until the next reset or set_config. The
        // lock ends with this block, before Leave needs the mutex.
        std::lock_guard<std::mutex> lock(G().mutex);
        if (Contains(G().config.rates, G().config.rateCount, rate))
            G().config.currentRate = rate;
        else
            result = asio::kAsioErrorNoClock;
    }
    Leave(kZadSetSampleRate, result, 0, rate);
    return result;
}

ASIOError Driver::GetClockSources(ASIOClockSource* clocks, std::int32_t* count)
{
    // `count` is both input and output, so the host's room is saved here for the log before it is
    // overwritten.
    const std::int32_t room = *count;
    ASIOError result = Enter(kZadGetClockSources);
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        // With clockCount = 6 and room for 2, two records are written and 6 is reported. With room
        // for 6, only 4 are written, as the configuration holds no more names.
        const std::int32_t written = std::min({config.clockCount, *count, kZadAsioMaxClocks});
        for (std::int32_t i = 0; i < written; ++i) {
            clocks[i].index = i;
            clocks[i].associatedChannel = -1;
            clocks[i].associatedGroup = -1;
            clocks[i].isCurrentSource = i == config.currentClock ? asio::kAsioTrue : asio::kAsioFalse;
            std::memcpy(clocks[i].name, config.clockNames[i], sizeof clocks[i].name);
        }
        *count = config.clockCount;
    }
    Leave(kZadGetClockSources, result, room);
    return result;
}

ASIOError Driver::SetClockSource(std::int32_t index)
{
    ASIOError result = Enter(kZadSetClockSource);
    if (result == asio::ASE_OK) {
        std::lock_guard<std::mutex> lock(G().mutex);
        // Limited to clocks that have a record: with clockCount = 6, index 3 is the last one
        // accepted.
        if (index >= 0 && index < std::min(G().config.clockCount, kZadAsioMaxClocks))
            G().config.currentClock = index;
        else
            result = asio::kAsioErrorInvalidParameter;
    }
    Leave(kZadSetClockSource, result, index);
    return result;
}

ASIOError Driver::GetSamplePosition(ASIOSamples* position, ASIOTimeStamp* time)
{
    ASIOError result = Enter(kZadGetSamplePosition);
    // The position moves on at the end of each Switch, so during a callback it is still the first
    // sample of the half being switched.
    if (result == asio::ASE_OK) {
        *position = asio::AsioFromInt64(mPosition.load());
        *time = asio::AsioFromInt64(NowNanoseconds());
    }
    Leave(kZadGetSamplePosition, result);
    return result;
}

ASIOError Driver::GetChannelInfo(ASIOChannelInfo* info)
{
    ASIOError result = Enter(kZadGetChannelInfo);
    const std::int32_t channel = info->channel;
    if (result == asio::ASE_OK) {
        const ZadAsioConfig config = Config();
        const bool input = info->isInput != asio::kAsioFalse;
        // Bounded by the array size as well as the configured count, so a configuration with 20
        // inputs still refuses channel 16.
        const std::int32_t count = std::min(input ? config.inputs : config.outputs, kZadAsioMaxChannels);
        if (channel < 0 || channel >= count) {
            result = asio::kAsioErrorInvalidParameter;
        } else {
            const ZadAsioChannel& c = input ? config.inputChannels[channel] : config.outputChannels[channel];
            info->isActive = asio::kAsioFalse;
            // A channel is active while it has buffers. The list is empty before CreateBuffers and
            // again after DisposeBuffers.
            for (const Channel& made : mChannels)
                if (made.input == input && made.number == channel)
                    info->isActive = asio::kAsioTrue;
            info->channelGroup = c.group;
            info->type = c.type;
            std::memcpy(info->name, c.name, sizeof info->name);
        }
    }
    Leave(kZadGetChannelInfo, result, channel);
    return result;
}

// Either everything succeeds or the object and `infos` stay unchanged, because the channels are
// built in a local vector and taken over only once all the records have passed.
ASIOError Driver::CreateBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                ASIOCallbacks* callbacks)
{
    ASIOError result = Enter(kZadCreateBuffers);
    const ZadAsioConfig config = Config();
    // The empty branch keeps a configured failure as the answer and skips the checks below it.
    if (result != asio::ASE_OK) {
    } else if (mHasBuffers) {
        // Buffers must be disposed before new ones can be made.
        result = asio::kAsioErrorInvalidMode;
    } else if (!infos || count < 1 || !callbacks) {
        result = asio::kAsioErrorInvalidParameter;
    } else if (size < config.minimumSize || size > config.maximumSize) {
        result = asio::kAsioErrorInvalidMode;
    } else {
        std::vector<Channel> channels(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count && result == asio::ASE_OK; ++i) {
            const bool input = infos[i].isInput != asio::kAsioFalse;
            const std::int32_t number = infos[i].channelNumber;
            if (number < 0 || number >= std::min(input ? config.inputs : config.outputs, kZadAsioMaxChannels)) {
                result = asio::kAsioErrorInvalidParameter;
                break;
            }
            const asio::ASIOSampleType type =
                input ? config.inputChannels[number].type : config.outputChannels[number].type;
            // A type of no known width gets 4 bytes a sample.
            const std::int32_t known = asio::AsioSampleBytes(type);
            // Sizes one half of a channel: 4 bytes a sample and 256 samples give 1024 bytes.
            const std::int32_t bytes = known > 0 ? known : 4;
            channels[i].input = input;
            channels[i].number = number;
            for (auto& half : channels[i].halves)
                half.assign(static_cast<std::size_t>(bytes) * static_cast<std::size_t>(size), 0xAB);
        }
        if (result == asio::ASE_OK) {
            // The addresses given to the host below point into these vectors, so mChannels must
            // not change until the buffers are disposed.
            mChannels = std::move(channels);
            for (std::int32_t i = 0; i < count; ++i) {
                infos[i].buffers[0] = mChannels[i].halves[0].data();
                infos[i].buffers[1] = mChannels[i].halves[1].data();
            }
            mSize = size;
            mPosition = 0;
            mSwitches = 0;
            mHasBuffers = true;
            // The pointer is kept, not a copy of the table. Because DisposeBuffers does not clear
            // it, the host's table has to stay valid until the driver is released. Setting it
            // before Leave also lets injections on createBuffers itself reach the host.
            mCallbacks = callbacks;
            const std::string path = OutputPath();
            if (!path.empty())
                mOutput = std::fopen(path.c_str(), "wb");
        }
    }
    Leave(kZadCreateBuffers, result, size);
    return result;
}

ASIOError Driver::DisposeBuffers()
{
    ASIOError result = Enter(kZadDisposeBuffers);
    if (result == asio::ASE_OK) {
        if (!mHasBuffers) {
            result = asio::kAsioErrorInvalidMode;
        } else {
            // The driver's thread reads the channels and writes the file in Switch, so it has to
            // end before either goes away.
            StopThread();
            if (mOutput)
                std::fclose(mOutput);
            // Cleared so that the destructor does not close the file a second time.
            mOutput = nullptr;
            mChannels.clear();
            mHasBuffers = false;
            // The callbacks stay known: a driver may still call the host until it is released.
        }
    }
    Leave(kZadDisposeBuffers, result);
    return result;
}

ASIOError Driver::ControlPanel()
{
    ASIOError result = Enter(kZadControlPanel);
    if (result == asio::ASE_OK && Config().controlPanelFault) {
        // The write below does not return to Leave, so the call is logged here; argument 1 marks
        // the faulting entry, where an ordinary one has 0.
        Log(kZadControlPanel, mClassIndex, result, 1, 0, nullptr);
        // An access violation, as a driver with a broken settings window raises it.
        static volatile std::uintptr_t badAddress = 16;
        *reinterpret_cast<volatile int*>(badAddress) = 1;
    }
    Leave(kZadControlPanel, result);
    return result;
}

// No selector is supported: each gets kAsioErrorNotPresent unless a failure is configured, and the
// selector is kept in the log.
ASIOError Driver::Future(std::int32_t selector, void*)
{
    ASIOError result = Enter(kZadFuture);
    if (result == asio::ASE_OK)
        result = asio::kAsioErrorNotPresent;
    Leave(kZadFuture, result, selector);
    return result;
}

ASIOError Driver::OutputReady()
{
    ASIOError result = Enter(kZadOutputReady);
    if (result == asio::ASE_OK)
        result = Config().outputReadyAnswer;
    Leave(kZadOutputReady, result);
    return result;
}

// Runs one switch on the calling thread, for both Run and zad_asio_switch. It does not look at
// mRunning, so a manual switch needs buffers but no Start.
ASIOError Driver::Switch(std::int32_t index, bool useTimeInfo)
{
    const ASIOCallbacks* callbacks = mCallbacks.load();
    if (!mHasBuffers || !callbacks)
        return asio::kAsioErrorNotPresent;
    if (index != 0 && index != 1)
        return asio::kAsioErrorInvalidParameter;
    const std::int64_t position = mPosition.load();
    // A host that leaves bufferSwitchTimeInfo null gets bufferSwitch even when time info was asked
    // for. With neither callback set, the switch still writes the file and advances.
    if (useTimeInfo && callbacks->bufferSwitchTimeInfo) {
        asio::ASIOTime time;
        std::memset(&time, 0, sizeof time);
        time.timeInfo.speed = 1.0;
        time.timeInfo.systemTime = asio::AsioFromInt64(NowNanoseconds());
        time.timeInfo.samplePosition = asio::AsioFromInt64(position);
        time.timeInfo.sampleRate = Config().currentRate;
        // The flags tell the host which of the fields filled in above it may read; the rest of the
        // structure is zero.
        time.timeInfo.flags = asio::kAsioSystemTimeValid | asio::kAsioSamplePositionValid | asio::kAsioSampleRateValid;
        callbacks->bufferSwitchTimeInfo(&time, index, asio::kAsioTrue);
        Log(kZadCallbackBufferSwitchTimeInfo, mClassIndex, 0, index, 0, nullptr);
    } else if (callbacks->bufferSwitch) {
        callbacks->bufferSwitch(index, asio::kAsioTrue);
        Log(kZadCallbackBufferSwitch, mClassIndex, 0, index, 0, nullptr);
    }
    // Written after the callback has returned, so the file gets what the host put into this half
    // during the switch. The channels keep the order of the host's buffer records.
    if (mOutput)
        for (const Channel& channel : mChannels)
            if (!channel.input)
                std::fwrite(channel.halves[index].data(), 1, channel.halves[index].size(), mOutput);
    // With a size of 256 the first switch starts at 0 and the next at 256.
    mPosition = position + mSize;
    ++mSwitches;
    return asio::ASE_OK;
}

} // namespace zadasio

// --- the configuration functions ------------------------------------------------------------------

using zadasio::G;

namespace {

// The lock covers only the reading of the pointer. A test must keep the object alive while a
// function below is using it.
zadasio::Driver* Newest()
{
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().newest;
}

} // namespace

extern "C" {

// Driver objects are left as they are: the live count and the newest object stay, and so do any
// buffers and a running thread.
void ZAD_ASIO_CALL zad_asio_reset(void)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    G().config = zadasio::DefaultConfig();
    G().log.clear();
    std::fill(std::begin(G().counts), std::end(G().counts), 0);
}

void ZAD_ASIO_CALL zad_asio_get_config(ZadAsioConfig* config)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    *config = G().config;
}

void ZAD_ASIO_CALL zad_asio_set_config(const ZadAsioConfig* config)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    // Replaces every field at once and keeps the log and counts, so a failure or injection with
    // `times` set still counts the calls made earlier.
    G().config = *config;
}

std::int32_t ZAD_ASIO_CALL zad_asio_log_size(void)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    return static_cast<std::int32_t>(G().log.size());
}

std::int32_t ZAD_ASIO_CALL zad_asio_log_entry(std::int32_t index, ZadAsioLogEntry* entry)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= G().log.size())
        return 0;
    *entry = G().log[static_cast<std::size_t>(index)];
    return 1;
}

std::int32_t ZAD_ASIO_CALL zad_asio_call_count(std::int32_t call)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    // An unknown call number gives 0 and does not read outside the array.
    return call >= 0 && call < kZadCallCount ? G().counts[call] : 0;
}

std::int32_t ZAD_ASIO_CALL zad_asio_live_objects(void)
{
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().liveObjects;
}

std::int64_t ZAD_ASIO_CALL zad_asio_switch_count(void)
{
    zadasio::Driver* driver = Newest();
    return driver ? driver->SwitchCount() : 0;
}

zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_switch(std::int32_t index, std::int32_t useTimeInfo)
{
    zadasio::Driver* driver = Newest();
    return driver ? driver->Switch(index, useTimeInfo != 0) : zunaudiodevice::asio::kAsioErrorNotPresent;
}

zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_message_from_thread(std::int32_t selector, std::int32_t value,
                                                                           std::int32_t* answer)
{
    zadasio::Driver* driver = Newest();
    const zunaudiodevice::asio::ASIOCallbacks* callbacks = driver ? driver->Callbacks() : nullptr;
    if (!callbacks || !callbacks->asioMessage)
        return zunaudiodevice::asio::kAsioErrorNotPresent;
    std::int32_t result = 0;
    // The host sees a thread that is neither the caller's nor the switching one. The immediate
    // join keeps the captured locals valid, but it blocks the caller, so a host callback that
    // waits for the calling thread would never finish.
    std::thread([&] {
        result = callbacks->asioMessage(selector, value, nullptr, nullptr);
        zadasio::Log(kZadCallbackAsioMessage, driver->ClassIndex(), result, selector, 0, nullptr);
    }).join();
    if (answer)
        *answer = result;
    return zunaudiodevice::asio::ASE_OK;
}

zunaudiodevice::asio::ASIOError ZAD_ASIO_CALL zad_asio_rate_change_from_thread(double rate)
{
    zadasio::Driver* driver = Newest();
    const zunaudiodevice::asio::ASIOCallbacks* callbacks = driver ? driver->Callbacks() : nullptr;
    if (!callbacks || !callbacks->sampleRateDidChange)
        return zunaudiodevice::asio::kAsioErrorNotPresent;
    // Joined at once for the same reasons as in zad_asio_message_from_thread; there is no answer
    // to pass back, so the log gets 0.
    std::thread([&] {
        callbacks->sampleRateDidChange(rate);
        zadasio::Log(kZadCallbackSampleRateDidChange, driver->ClassIndex(), 0, 0, rate, nullptr);
    }).join();
    return zunaudiodevice::asio::ASE_OK;
}

std::uint64_t ZAD_ASIO_CALL zad_asio_thread_id(void) { return zadasio::ThreadId(); }

std::int32_t ZAD_ASIO_CALL zad_asio_output_path(char* buffer, std::int32_t size)
{
    const std::string path = zadasio::OutputPath();
    // The terminator needs room too: a path of 10 characters needs a size of at least 11, and the
    // result is 10. When the path does not fit, nothing is written.
    if (path.empty() || !buffer || size < 1 || path.size() + 1 > static_cast<std::size_t>(size))
        return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<std::int32_t>(path.size());
}

} // extern "C"
