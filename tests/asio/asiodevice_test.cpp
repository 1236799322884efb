// The ASIO device against the test driver: the open sequence and what it learns, the answers to
// the driver's messages, the retries of open and start, the reload while running, and the rules of
// start, stop and close with one current device.
#include "asio/asiofixture.h"

#include <zunaudiodevice/audiodevicemgr.h>

#include <zuncore/debug/trace.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zunaudiodevice;
using namespace zadtest::asio;
using namespace zunaudiodevice::asio;

namespace {

using AsioDevice = AsioFixture;

// The search is for a substring, so a caller can leave out whatever the trace puts before or after
// the text.
bool HasLine(const zuncore::debug::TraceCapture& capture, const std::string& text)
{
    const auto lines = capture.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Each hit is cut at the start of the match, which drops any prefix but keeps the rest of the
// line. Exact comparisons must therefore include the trailing "\r\n". Results stay in capture
// order, so the list also proves the order of the attempts.
std::vector<std::string> LinesWith(const zuncore::debug::TraceCapture& capture, const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& l : capture.Lines())
        if (l.find(text) != std::string::npos)
            out.push_back(l.substr(l.find(text)));
    return out;
}

// The field is cleared first and at most 31 characters are copied, so the name is terminated even
// when the text is too long; the excess is cut off.
void SetName(char (&out)[32], const char* text)
{
    std::memset(out, 0, sizeof out);
    std::strncpy(out, text, sizeof out - 1);
}

TEST_F(AsioDevice, OpensInTheDriversOrderAndStartsWithoutSettingACarriedRateOfZero)
{
    // Block size 0 and rate 0 mean nothing is carried over: the size then comes from the driver's
    // preference, and no set-rate call may appear in the log.
    const AsioAudioDevicePtr device = MakeDevice(kAIndex, 0, 0.0f);
    ASSERT_TRUE(device);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);

    // The whole log is compared, so an additional, missing or moved driver call fails the test. A
    // change to the open sequence has to be mirrored here.
    std::vector<std::int32_t> expected = {kZadObjectCreated, kZadInit,       kZadGetDriverVersion, kZadGetDriverName,
                                          kZadGetBufferSize, kZadGetChannels, kZadCreateBuffers};
    // One channel-info call for each of the 2 inputs and 2 outputs. They come after the buffers
    // are created.
    expected.insert(expected.end(), 4, kZadGetChannelInfo);
    expected.push_back(kZadGetLatencies);
    expected.push_back(kZadGetSampleRate);
    expected.insert(expected.end(), 24, kZadCanSampleRate);
    for (std::int32_t c : {kZadGetSampleRate, kZadGetBufferSize, kZadGetClockSources, kZadOutputReady, kZadStart})
        expected.push_back(c);
    EXPECT_EQ(Calls(), expected);

    const auto created = Log(kZadCreateBuffers);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].argument, 256) << "block 0 is outside the limits: the preferred size";
    const auto info = device->GetInfo();
    ASSERT_EQ(info.totalChannels, 4u);
    // The pairs are isInput and channelNumber: inputs come before outputs, and the numbering
    // starts at 0 again for each direction.
    const std::vector<std::pair<int, int>> records = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(info.bufferInfos[i].isInput, records[i].first) << i;
        EXPECT_EQ(info.bufferInfos[i].channelNumber, records[i].second) << i;
    }
    std::vector<double> asked;
    for (const auto& e : Log(kZadCanSampleRate))
        asked.push_back(e.value);
    const std::vector<float> standard = GetStandardSampleRates();
    EXPECT_EQ(asked, std::vector<double>(standard.begin(), standard.end())) << "the 24 standard rates, ascending";
    EXPECT_EQ(Log(kZadGetClockSources).at(0).argument, 100) << "room for 100 clock sources";
    EXPECT_TRUE(Log(kZadSetSampleRate).empty());
    EXPECT_EQ(device->GetSampleRate(), 44100.0f);
    EXPECT_EQ(device->GetIOBlockSize(), 256u);
    EXPECT_TRUE(device->IsRunning(false));
    ASSERT_EQ(changes.size(), 1u) << "the class hears of the opened record";
    EXPECT_EQ(changes[0].ioBlockSize, 256u);
}

TEST_F(AsioDevice, WhatTheOpenLearnsFromTheDriver)
{
    // Each case changes the driver's configuration before the device is made and inspects the
    // device after a successful open. A new case needs only these two functions; the loop does the
    // reset, the open and the close.
    struct Case {
        const char* what;
        std::function<void(ZadAsioConfig&)> configure;
        std::function<void(const AsioAudioDevicePtr&)> check;
    };
    const std::vector<Case> cases = {
        {"rates: the standard ones the driver can",
         [](ZadAsioConfig& c) {
             // 22222 is a rate the driver can do but not one of the standard rates, so it must be
             // missing from the list although the driver offers it.
             c.rateCount = 4;
             c.rates[0] = 44100, c.rates[1] = 48000, c.rates[2] = 96000, c.rates[3] = 22222;
         },
         [](const AsioAudioDevicePtr& d) {
             EXPECT_EQ(d->GetAvailableSampleRates(), (std::vector<float>{44100, 48000, 96000}));
         }},
        {"rates: none standard gives the current one",
         [](ZadAsioConfig& c) {
             // The only rate on offer is not a standard one, which would leave the list empty. The
             // device falls back to the driver's current rate, so the list still has one entry.
             c.rateCount = 1;
             c.rates[0] = 22222;
             c.currentRate = 22222;
         },
         [](const AsioAudioDevicePtr& d) {
             EXPECT_EQ(d->GetAvailableSampleRates(), (std::vector<float>{22222}));
             EXPECT_EQ(d->GetSampleRate(), 22222.0f);
         }},
        {"block sizes: the library's sizes within the driver's limits",
         [](ZadAsioConfig&) {},
         [](const AsioAudioDevicePtr& d) {
             EXPECT_EQ(d->GetAvailableIOBlockSizes(), (std::vector<std::uint32_t>{64, 128, 256, 512, 1024, 2048}));
             // A size that is not in the list is replaced by one that is: 100 becomes 128, which
             // is both the nearest and the next larger size. 4096 is above the largest entry,
             // 2048, so it is refused and the 128 set before stays in force.
             EXPECT_EQ(d->SetIOBlockSize(100), kNoError);
             EXPECT_EQ(d->GetIOBlockSize(), 128u);
             EXPECT_EQ(d->GetInfo().ioBlockSize, 128u);
             EXPECT_EQ(d->SetIOBlockSize(4096), kParameterOutOfRange);
             EXPECT_EQ(d->GetIOBlockSize(), 128u);
         }},
        {"channel names: running numbers for shared ones",
         [](ZadAsioConfig& c) {
             // Only names that occur more than once get a number, counted from 1: the two "In"
             // become "In 1" and "In 2", while "Aux" is unique and stays as it is.
             c.inputs = 3;
             SetName(c.inputChannels[0].name, "In");
             SetName(c.inputChannels[1].name, "In");
             SetName(c.inputChannels[2].name, "Aux");
         },
         [](const AsioAudioDevicePtr& d) {
             std::vector<zuncore::UTF16String> names;
             d->GetChannelNames(true, names);
             EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"In 1", u"In 2", u"Aux"}));
             d->GetChannelNames(false, names);
             EXPECT_EQ(names, (std::vector<zuncore::UTF16String>{u"Out 1", u"Out 2"}));
         }},
        {"latencies and clock sources",
         [](ZadAsioConfig& c) {
             // The two latencies differ so that a mix-up of the input and output side would show.
             c.inputLatency = 300;
             c.outputLatency = 400;
             c.clockCount = 2;
             SetName(c.clockNames[1], "SPDIF");
         },
         [](const AsioAudioDevicePtr& d) {
             EXPECT_EQ(d->GetLatency(true), 300u);
             EXPECT_EQ(d->GetLatency(false), 400u);
             const auto info = d->GetInfo();
             EXPECT_EQ(info.clockSourceIndices, (std::vector<int>{0, 1}));
             EXPECT_EQ(info.clockSourceNames, (std::vector<zuncore::UTF16String>{u"Internal", u"SPDIF"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset empties the driver's log, which lets later checks count calls for one round
        // alone. The configuration has to follow it and precede Open, because the device reads the
        // driver's answers while opening.
        control->reset();
        ConfigureDriverNow([&](ZadAsioConfig& config) {
            config.realtime = 0;
            c.configure(config);
        });
        const AsioAudioDevicePtr device = MakeDevice(kAIndex);
        // The placeholder entry shows that a device that was never opened leaves the caller's
        // vector alone; an empty vector could not tell "untouched" from "cleared".
        std::vector<zuncore::UTF16String> before = {u"untouched"};
        device->GetChannelNames(true, before);
        EXPECT_EQ(before, (std::vector<zuncore::UTF16String>{u"untouched"})) << "never opened";
        ASSERT_EQ(device->Open(), kNoError);
        c.check(device);
        EXPECT_EQ(device->Close(), kNoError);
    }
}

TEST_F(AsioDevice, TheBlockSizeIsKeptWithinTheDriversLimitsElseThePreferredOne)
{
    // 512 and 64 lie within the limits and are used as asked. 4096 is too large and 0 too small,
    // and both give the preferred 256: a size outside the limits is not clamped to the nearest
    // limit. SetIOBlockSize on an open device differs, as it refuses 4096 with an error.
    for (const auto& [asked, made] : std::vector<std::pair<std::uint32_t, std::int32_t>>{{512, 512}, {64, 64}, {4096, 256}, {0, 256}}) {
        SCOPED_TRACE(asked);
        control->reset();
        ConfigureDriverNow([](ZadAsioConfig& c) { c.realtime = 0; });
        const AsioAudioDevicePtr device = MakeDevice(kAIndex, asked);
        ASSERT_EQ(device->Open(), kNoError);
        EXPECT_EQ(Log(kZadCreateBuffers).at(0).argument, made);
        EXPECT_EQ(device->GetIOBlockSize(), static_cast<std::uint32_t>(made));
    }
}

// Driver answers outside what an open can use fail it with 7 and leave no driver loaded.
TEST_F(AsioDevice, UnusableDriverAnswersFailTheOpen)
{
    struct Case {
        const char* what;
        std::function<void(ZadAsioConfig&)> configure;
        // Set for the case where the driver logs the create call but makes no buffers, so that no
        // dispose call can be expected for it.
        bool buffersRefused = false;
    };
    const std::vector<Case> cases = {
        {"preferred size above the maximum", [](ZadAsioConfig& c) { c.preferredSize = 4096; }},
        {"preferred size below the minimum", [](ZadAsioConfig& c) { c.preferredSize = 32; }},
        {"preferred size 0 with a minimum of 0", [](ZadAsioConfig& c) { c.minimumSize = 0, c.preferredSize = 0; }},
        {"maximum below the minimum", [](ZadAsioConfig& c) { c.minimumSize = 512, c.maximumSize = 256; }},
        {"negative minimum", [](ZadAsioConfig& c) { c.minimumSize = -64; }},
        {"negative input count", [](ZadAsioConfig& c) { c.inputs = -2; }},
        {"negative output count", [](ZadAsioConfig& c) { c.outputs = -1; }},
        {"no channels", [](ZadAsioConfig& c) { c.inputs = 0, c.outputs = 0; }},
        {"init refused", [](ZadAsioConfig& c) { c.failures[kZadInit] = {kAsioErrorHardware, 0}; }},
        {"buffers refused", [](ZadAsioConfig& c) { c.failures[kZadCreateBuffers] = {kAsioErrorNoMemory, 0}; }, true},
        {"current rate unknown", [](ZadAsioConfig& c) { c.failures[kZadGetSampleRate] = {kAsioErrorHardware, 0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control->reset();
        ConfigureDriverNow([&](ZadAsioConfig& config) {
            config.realtime = 0;
            c.configure(config);
        });
        const AsioAudioDevicePtr device = MakeDevice(kAIndex);
        EXPECT_EQ(device->Open(), kDeviceFailedToOpen);
        EXPECT_EQ(control->liveObjects(), 0);
        EXPECT_FALSE(AsioAudioDevice::GetCurrentDevice());
        // Create and dispose calls must balance. An open that fails before the buffers gives 0 and
        // 0. An unknown current rate is found only after they are made, so it gives 1 and 1.
        // Refused buffers give 1 create and 0 disposes, which the added 1 accounts for.
        EXPECT_EQ(Log(kZadCreateBuffers).size(), Log(kZadDisposeBuffers).size() + (c.buffersRefused ? 1u : 0u))
            << "buffers made are disposed";
    }
}

TEST_F(AsioDevice, AnswersTheDriversMessages)
{
    const AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError);
    std::vector<std::int32_t> supported;
    // The position in the answer list is the selector asked about, so the expected list says that
    // 2, 3, 5, 6, 7, 8 and 10 are supported. The start value of -1 would reveal an answer that was
    // never written.
    for (std::int32_t value = 0; value <= 11; ++value) {
        std::int32_t answer = -1;
        ASSERT_EQ(control->messageFromThread(kAsioSelectorSupported, value, &answer), ASE_OK);
        supported.push_back(answer);
    }
    EXPECT_EQ(supported, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 0}));
    std::vector<std::int32_t> answers;
    // These selectors are sent themselves, not asked about. 8 and 10 count as supported above yet
    // answer 0 here, so being supported and answering yes are separate things. The reset and
    // latency requests are left out because they call the reload function, which is counted below.
    for (std::int32_t selector : {2, 5, 7, 4, 8, 9, 10}) {
        std::int32_t answer = -1;
        ASSERT_EQ(control->messageFromThread(selector, 0, &answer), ASE_OK);
        answers.push_back(answer);
    }
    EXPECT_EQ(answers, (std::vector<std::int32_t>{2, 1, 1, 0, 0, 0, 0}));

    // A reset request reaches the device's reload function; with both latencies 0 a latency
    // change does not.
    int reloads = 0;
    device->SetReloadFunction([&] { ++reloads; });
    std::int32_t answer = -1;
    ASSERT_EQ(control->messageFromThread(kAsioResetRequest, 0, &answer), ASE_OK);
    EXPECT_EQ(answer, 1);
    ASSERT_EQ(control->messageFromThread(kAsioLatenciesChanged, 0, &answer), ASE_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(reloads, 2) << "latencies 256 and 512";
    // Zeroing both latencies after the first count shows that the handler looks at the device's
    // stored values each time: the message is still answered with 1, but the count stays at 2.
    device->SetLatency(true, 0);
    device->SetLatency(false, 0);
    ASSERT_EQ(control->messageFromThread(kAsioLatenciesChanged, 0, &answer), ASE_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(reloads, 2);
    // A rate change from the driver runs the same reload function, and does so although both
    // latencies are still 0.
    ASSERT_EQ(control->rateChangeFromThread(48000), ASE_OK);
    EXPECT_EQ(reloads, 3);

    // Without a current device a reset or a latency change is not handled.
    ASSERT_EQ(device->Close(), kNoError);
    // Closing has released the driver object, so the static callbacks are called directly, as a
    // late driver call would do. SampleRateDidChange returns nothing, so only the unchanged count
    // shows that it did nothing.
    EXPECT_EQ(AsioAudioDevice::AsioMessage(kAsioResetRequest, 0, nullptr, nullptr), 0);
    EXPECT_EQ(AsioAudioDevice::AsioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr), 0);
    AsioAudioDevice::SampleRateDidChange(44100);
    EXPECT_EQ(reloads, 3);
}

TEST_F(AsioDevice, AResetDuringTheOpenOpensAgainOnceAndACountOfZeroFails)
{
    zuncore::debug::EnableTrace("AsioAudioDevice", 6);
    // The default round has to come first: the database entry set in the other round is not
    // removed between rounds.
    for (const bool noRetry : {false, true}) {
        SCOPED_TRACE(noRetry ? "count 0" : "default count");
        control->reset();
        ConfigureDriverNow([](ZadAsioConfig& c) {
            c.realtime = 0;
            // The reset request arrives while the driver is still inside its create-buffers call,
            // so the open under way has to notice it and give up its attempt.
            c.injections[0] = {kZadCreateBuffers, kZadInjectMessage, kAsioResetRequest, 0, 0, 1};
        });
        if (noRetry)
            zuncore::debug::DebugDatabase::Instance().SetEntry("zunaudiodevice.ASIORetryOpenCount", "0");
        zuncore::debug::TraceCapture capture;
        const AsioAudioDevicePtr device = MakeDevice(kAIndex);
        const ErrorCode result = device->Open();
        const auto calls = Calls();
        // Gives the index in the log of the nth init call, or -1 if there were fewer. The
        // assertion on two inits below keeps -1 out of the iterator arithmetic.
        const auto initAt = [&](int n) {
            int seen = 0;
            for (std::size_t i = 0; i < calls.size(); ++i)
                if (calls[i] == kZadInit && ++seen == n)
                    return static_cast<std::ptrdiff_t>(i);
            return std::ptrdiff_t(-1);
        };
        const auto opens = LinesWith(capture, "Open device, ");
        if (!noRetry) {
            EXPECT_EQ(result, kNoError);
            ASSERT_EQ(Log(kZadInit).size(), 2u);
            // The search starts at the first init. If no release were found, the result would be
            // the end of the log, which lies behind the second init, and the comparison would fail
            // as it should.
            const auto released = std::find(calls.begin() + initAt(1), calls.end(), kZadObjectReleased);
            EXPECT_LT(released - calls.begin(), initAt(2)) << "the first driver object goes before the second init";
            EXPECT_EQ(opens, (std::vector<std::string>{"Open device, 1 attempt\r\n", "Open device, 2 attempt\r\n"}));
            // Counted before Close, which disposes the second attempt's buffers and would raise
            // the number to 2.
            EXPECT_EQ(Log(kZadDisposeBuffers).size(), 1u) << "the first attempt's buffers are given back";
            EXPECT_EQ(device->Close(), kNoError);
        } else {
            EXPECT_EQ(result, kDeviceFailedToOpen);
            EXPECT_EQ(Log(kZadInit).size(), 1u);
            EXPECT_EQ(opens, (std::vector<std::string>{"Open device, 1 attempt\r\n"}));
            EXPECT_TRUE(HasLine(capture, "Failed setup IO buffers at ASIO driver \"Test ASIO A\""));
        }
        EXPECT_EQ(control->liveObjects(), 0);
    }
    zuncore::debug::DisableTrace("AsioAudioDevice");
}

TEST_F(AsioDevice, OneDriverAtATimeOnlyTheCurrentDeviceTouchesIt)
{
    const AsioAudioDevicePtr first = MakeDevice(kAIndex);
    AsioAudioDevicePtr second = MakeDevice(kBIndex);
    ASSERT_EQ(first->Open(), kNoError);
    ASSERT_EQ(first->Start(), kNoError);
    // Remembers the log's length; Calls(mark) then gives just the calls made from here on, which
    // must stay empty while the second device is used.
    const std::size_t mark = Log().size();

    zuncore::debug::EnableTrace("AsioAudioDevice", 5);
    zuncore::debug::TraceCapture capture;
    EXPECT_EQ(second->Open(), kDeviceFailedToOpen);
    EXPECT_TRUE(HasLine(capture, "Another ASIO device has the driver loaded, cannot open \"Test ASIO B\""));
    zuncore::debug::DisableTrace("AsioAudioDevice");
    // None of these may reach the driver that the first device is using. Start, Close and
    // SetSampleRate report failure, while Stop succeeds because a device that is not running has
    // nothing to stop.
    EXPECT_EQ(second->Start(), kDeviceFailedToStart);
    EXPECT_EQ(second->Stop(), kNoError) << "not running";
    EXPECT_EQ(second->Close(), kDeviceFailedToCloseProperly);
    EXPECT_EQ(second->SetSampleRate(48000), kDeviceFailedToSetSampleRate);
    (void)second->HasSettingsChanged();
    EXPECT_TRUE(Calls(mark).empty()) << "the other device called the driver";
    EXPECT_EQ(AsioAudioDevice::GetCurrentDevice(), first);

    // A device that goes while another is current leaves that one's driver alone.
    second.reset();
    EXPECT_TRUE(Calls(mark).empty());
    EXPECT_TRUE(first->IsRunning(false));

    // The current one: stop twice, close once, then it is no one's.
    EXPECT_EQ(first->Stop(), kNoError);
    EXPECT_EQ(first->Stop(), kNoError);
    EXPECT_EQ(Log(kZadStop).size(), 1u) << "a stopped device does not call the driver";
    EXPECT_EQ(first->Close(), kNoError);
    // The first Close already gave up the role of current device, so a second one fails, unlike
    // the repeated Stop above.
    EXPECT_EQ(first->Close(), kDeviceFailedToCloseProperly);
    EXPECT_FALSE(AsioAudioDevice::GetCurrentDevice());
    EXPECT_EQ(control->liveObjects(), 0);
}

TEST_F(AsioDevice, CloseStopsARunningDriverBeforeItsBuffersGo)
{
    const AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    const std::size_t mark = Log().size();
    int reloads = 0;
    device->SetReloadFunction([&] { ++reloads; });
    // The driver asks for a reset while it is stopped and released: nothing reaches the device.
    ConfigureDriverNow([](ZadAsioConfig& c) {
        // The two injections cover both ends of the close: a message during the stop call and a
        // rate change during the release of the driver object, after the buffers are gone.
        c.injections[0] = {kZadStop, kZadInjectMessage, kAsioResetRequest, 0, 0, 0};
        c.injections[1] = {kZadObjectReleased, kZadInjectRateChange, 0, 0, 48000, 0};
    });
    EXPECT_EQ(device->Close(), kNoError);
    EXPECT_EQ(Calls(mark), (std::vector<std::int32_t>{kZadStop, kZadDisposeBuffers, kZadObjectReleased}));
    EXPECT_FALSE(device->IsRunning(false));
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(Messages().empty());
    // Reopened, it has its reload function back.
    ConfigureDriverNow([](ZadAsioConfig& c) {
        // Without clearing them, the injections would fire again when the reopened device is torn
        // down at the end of the test.
        c.injections[0] = {};
        c.injections[1] = {};
    });
    ASSERT_EQ(device->Open(), kNoError);
    std::int32_t answer = 0;
    ASSERT_EQ(control->messageFromThread(kAsioResetRequest, 0, &answer), ASE_OK);
    // The function was set once, before the close, and is not set again here. A count of 1
    // therefore shows that it survived closing and reopening.
    EXPECT_EQ(reloads, 1);
}

TEST_F(AsioDevice, DestructionStopsAndReleasesWithoutCallingBack)
{
    AsioAudioDevicePtr device = MakeDevice(kAIndex);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(device->Start(), kNoError);
    const std::size_t mark = Log().size();
    ConfigureDriverNow([](ZadAsioConfig& c) {
        c.preferredSize = 512; // a reload now would have something to report
        c.injections[0] = {kZadStop, kZadInjectMessage, kAsioResetRequest, 0, 0, 0};
        c.injections[1] = {kZadDisposeBuffers, kZadInjectRateChange, 0, 0, 48000, 0};
    });
    // This drops the test's only reference, so the destructor has to do the full sequence of stop,
    // dispose and release without a prior Close.
    device.reset();
    EXPECT_EQ(Calls(mark), (std::vector<std::int32_t>{kZadStop, kZadDisposeBuffers, kZadObjectReleased}));
    const auto answers = Log(kZadCallbackAsioMessage);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().result, 0) << "no device took the reset";
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(AsioAudioDevice::GetCurrentDevice());
}

TEST_F(AsioDevice, SettingTheRateGoesToTheDriverAndZeroAdoptsItsRate)
{
    const AsioAudioDevicePtr device = MakeDevice(kAIndex, 0, 48000.0f);
    ASSERT_EQ(device->Open(), kNoError);
    ASSERT_EQ(Log(kZadSetSampleRate).size(), 1u) << "a carried rate the driver can";
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    // The driver refuses 96000, and the device keeps reporting 48000: the stored rate changes only
    // after the driver has accepted a new one.
    EXPECT_EQ(device->SetSampleRate(96000), kDeviceFailedToSetSampleRate);
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    EXPECT_EQ(device->SetSampleRate(44100), kNoError);
    EXPECT_EQ(device->GetSampleRate(), 44100.0f);
    // The driver's rate now differs from the 44100 the device stored, which counts as a changed
    // setting. Setting 0 takes over the driver's 48000, so the two agree again and the change is
    // gone. A different preferred size alone is enough to report a change once more.
    ConfigureDriverNow([](ZadAsioConfig& c) { c.currentRate = 48000; });
    EXPECT_TRUE(device->HasSettingsChanged());
    EXPECT_EQ(device->SetSampleRate(0), kNoError);
    EXPECT_EQ(device->GetSampleRate(), 48000.0f);
    EXPECT_FALSE(device->HasSettingsChanged());
    ConfigureDriverNow([](ZadAsioConfig& c) { c.preferredSize = 512; });
    EXPECT_TRUE(device->HasSettingsChanged());
    EXPECT_EQ(changes.back().sampleRate, 48000.0f);
}

// --- through the class and the manager --------------------------------------------------------------

TEST_F(AsioDevice, AResetDuringTheStartStartsAgainOnceWithoutSizeOrRateBrackets)
{
    zuncore::debug::EnableTrace("AsioAudioDeviceClass", 6);
    for (const bool noRetry : {false, true}) {
        SCOPED_TRACE(noRetry ? "count 0" : "default count");
        control->reset();
        ConfigureDriverNow([](ZadAsioConfig& c) {
            c.realtime = 0;
            c.injections[0] = {kZadStart, kZadInjectMessage, kAsioResetRequest, 0, 0, 1};
        });
        if (noRetry)
            zuncore::debug::DebugDatabase::Instance().SetEntry("zunaudiodevice.ASIORetryStartCount", "0");
        recorder.Clear();
        zuncore::debug::TraceCapture capture;
        const ErrorCode result = SelectAsio(kUidB);
        // Both texts are gathered in one list in log order, which proves that the retry request
        // falls between the two attempts.
        std::vector<std::string> starts;
        for (const auto& l : capture.Lines())
            for (const char* text : {"Start device, ", "RequestRetryStart"})
                if (l.find(text) != std::string::npos)
                    starts.push_back(l.substr(l.find(text)));
        if (!noRetry) {
            EXPECT_EQ(result, kNoError);
            EXPECT_EQ(starts, (std::vector<std::string>{"Start device, 1 attempt\r\n", "RequestRetryStart\r\n",
                                                        "Start device, 2 attempt\r\n"}));
            EXPECT_EQ(Log(kZadStart).size(), 2u);
            // Two inits for two starts: a start is retried by opening the driver afresh, not by
            // calling start again on the loaded one.
            EXPECT_EQ(Log(kZadInit).size(), 2u);
            ASSERT_TRUE(CurrentAsio());
            EXPECT_TRUE(CurrentAsio()->IsRunning(false));
        } else {
            EXPECT_EQ(result, kDeviceFailedToStart);
            EXPECT_EQ(control->liveObjects(), 0);
        }
        EXPECT_TRUE(recorder.OfType(MessageType::kDeviceIOBlockSizeChanged).empty());
        EXPECT_TRUE(recorder.OfType(MessageType::kDeviceSampleRateChanged).empty());
        // The device is released and the main loop pumped inside the round, so that the next reset
        // does not meet a driver still in use.
        zunaudiodevice::ReleaseCurrentDevice();
        Pump();
    }
    zuncore::debug::DisableTrace("AsioAudioDeviceClass");
}

TEST_F(AsioDevice, AStackedDeviceOfTwoDriversFailsToOpenAndLeavesNoDriverLoaded)
{
    const ErrorCode result = zunaudiodevice::SelectMultiDevice(kAsioID, kUidA, kUidB, false, u"", u"");
    Pump();
    EXPECT_EQ(result, kDeviceFailedToOpen);
    // The first side's driver was loaded before the second side was refused. The checks below make
    // sure that it is given back too, so that a half-opened pair keeps nothing.
    EXPECT_EQ(Log(kZadInit).size(), 1u) << "the second driver is never loaded";
    EXPECT_FALSE(AsioAudioDevice::GetCurrentDevice());
    EXPECT_EQ(control->liveObjects(), 0);
    // One driver for both sides opens.
    EXPECT_EQ(zunaudiodevice::SelectMultiDevice(kAsioID, kUidB, kUidB, false, u"", u""), kNoError);
    Pump();
    EXPECT_TRUE(AsioAudioDevice::GetCurrentDevice());
}

TEST_F(AsioDevice, AReloadWhileRunningReportsTheSizeAndReopensWithNewBuffers)
{
    ASSERT_EQ(SelectAsio(kUidB), kNoError);
    AsioAudioDevicePtr device = CurrentAsio();
    ASSERT_TRUE(device);
    AudioDeviceStreamPtr output =
        device->CreateStream(false, zunmediatypes::CreateDefaultChannelMap(2), 0.0f);
    ASSERT_TRUE(output);
    recorder.Clear();

    ConfigureDriverNow([](ZadAsioConfig& c) { c.preferredSize = 512; });
    std::int32_t answer = 0;
    ASSERT_EQ(control->messageFromThread(kAsioResetRequest, 0, &answer), ASE_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(device->GetIOBlockSize(), 512u) << "the device reports the driver's new size";
    EXPECT_TRUE(device->IsProcessingSuspended());

    // Until the manager's reload runs the driver still switches its old buffers: when processing
    // resumes before then, a switch moves 256 frames, not 512.
    std::vector<float> block(1024, 0.25f);
    const float* planes[2] = {block.data(), block.data()};
    // 1024 frames are more than either block size, so the stream cannot run dry: a switch using
    // the new size would take 512 frames and be told apart from the correct 256.
    output->Write(planes, 2, 1024);
    const std::uint32_t before = output->GetReadableFrames();
    device->SetProcessingSuspendedFlag(false);
    ASSERT_EQ(control->doSwitch(0, 0), ASE_OK);
    EXPECT_EQ(before - output->GetReadableFrames(), 256u);
    // Taken after the manual switch, so that the calls examined later belong to the reload alone.
    const std::size_t reloadMark = Log().size();

    // The reload opens the driver again only once nobody holds the old device.
    output.reset();
    device.reset();
    Pump();
    const auto brackets = recorder.OfType(MessageType::kDeviceIOBlockSizeChanged);
    std::vector<zadtest::Phase> phases;
    for (const auto& m : brackets)
        phases.push_back(m.phase());
    EXPECT_EQ(phases, (std::vector<zadtest::Phase>{zadtest::Begin(MessageType::kDeviceIOBlockSizeChanged),
                                                   zadtest::Change(MessageType::kDeviceIOBlockSizeChanged, 512),
                                                   zadtest::End(MessageType::kDeviceIOBlockSizeChanged, 1)}));
    EXPECT_TRUE(recorder.OfType(MessageType::kDeviceSampleRateChanged).empty());
    const auto calls = Calls(reloadMark);
    // Only the first five calls are compared: the old driver object is stopped, stripped of its
    // buffers and released before a new one is created. The rest of the open follows them in the
    // log, and the size check keeps the iterator range valid.
    const std::vector<std::int32_t> head = {kZadStop, kZadDisposeBuffers, kZadObjectReleased, kZadObjectCreated, kZadInit};
    ASSERT_GE(calls.size(), head.size());
    EXPECT_EQ(std::vector<std::int32_t>(calls.begin(), calls.begin() + head.size()), head);
    const auto created = Log(kZadCreateBuffers);
    EXPECT_EQ(created.back().argument, 512);
    // The manager reloads a device as the stacked device of its input and output (here one ASIO
    // device for both).
    const AsioAudioDevicePtr reopened = AsioAudioDevice::GetCurrentDevice();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->GetIOBlockSize(), 512u);
    EXPECT_TRUE(reopened->IsRunning(false));
}

} // namespace
