// The manager's text for the host's debug monitor ("zunaudiodevice.AudioDeviceMgrImpl").
#include "manager/audiodevicemgrimpl.h"

#include "classes/stackeddeviceaccess.h"

#include <zuncore/utility/strings.h>

namespace zunaudiodevice {

namespace {

// Writes a plain-text snapshot of the current audio device into a UTF-16 stream, one row per
// topic. DumpStatus takes the device, reads its load figures first, then emits the overload row,
// an input section for stacked devices, the output section, the rates and flags, and finally the
// load as percentages. The fixed texts sit in one table shared through Words(), and EndLine closes
// each row. With no current device nothing is written at all.
struct StatusWords {
    zuncore::UTF16String overload = u"\t*** OVERLOAD ***";
    zuncore::UTF16String inputDevice = u"Input Device:   ";
    zuncore::UTF16String outputDevice = u"Output Device:   ";
    zuncore::UTF16String working = u"  Working:   ";
    zuncore::UTF16String latency = u"  Latency:   ";
    zuncore::UTF16String samples = u" samples";
    zuncore::UTF16String sampleRate = u"Sample Rate:   ";
    zuncore::UTF16String hertz = u" Hz";
    zuncore::UTF16String sampleRatesMatch = u"Sample Rates Match:   ";
    zuncore::UTF16String isAlive = u"Is Alive:   ";
    zuncore::UTF16String isRunning = u"Is Running:   ";
    zuncore::UTF16String isResampling = u"Is Resampling:   ";
    zuncore::UTF16String ioBlockSize = u"IO Block Size:   ";
    zuncore::UTF16String dropouts = u"Dropouts:   ";
    zuncore::UTF16String loadHeader = u"Rolling Device Load [avg/min/max/std-dev]";
    zuncore::UTF16String loadIndent = u"   ";
    zuncore::UTF16String percent = u" %";
    zuncore::UTF16String separator = u" / ";
    zuncore::UTF16String trueWord = u"True";
    zuncore::UTF16String falseWord = u"False";
};

// The table is built on the first call and shared from then on. C++ guarantees that a
// function-local static is initialised once even when threads race here, so no lock is needed.
const StatusWords& Words()
{
    static const StatusWords words;
    return words;
}

// Writes CR and LF as two code units, because std::endl would emit the line feed alone.
zuncore::UTF16StringStream& EndLine(zuncore::UTF16StringStream& out)
{
    out.put(u'\r');
    out.put(u'\n');
    out.flush();
    return out;
}

const zuncore::UTF16String& BoolWord(bool value) { return value ? Words().trueWord : Words().falseWord; }

// The load comes in as a fraction, so 0.425 is formatted as 42.5.
zuncore::UTF16String LoadText(double value)
{
    return zuncore::utility::NumberToString(value * 100.0, 3, 1, zuncore::utility::kNumberFormatPOSIX, 31);
}

} // namespace

// Runs on the debug monitor's thread: the current device is taken once, as a new reference under
// the state mutex, so a swap on the main thread cannot release it while it is read here.
void AudioDeviceMgrImpl::DumpStatus(zuncore::UTF16StringStream& out)
{
    const StatusWords& w = Words();
    const AudioDeviceAccessorPtr device = GetCurrentDevice();
    if (!device)
        return;

    double average = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    double deviation = 0.0;
    device->GetLoadStatistics(&average, &minimum, &maximum, &deviation);
    const bool stacked = AsStackedDevice(device.get()) != nullptr;

    // A load of 1.0 equals 100 %, so the marker appears from there upwards. The line end is
    // written either way, which keeps the rows below at the same position.
    if (average >= 1.0)
        out << w.overload;
    EndLine(out);

    // A device that is not stacked gets no input rows, even when it has input channels.
    if (stacked) {
        out << w.inputDevice << device->GetDeviceName(true);
        EndLine(out);
        out << w.working << BoolWord(IsAudioDeviceWorking(true));
        EndLine(out);
        out << w.latency << device->GetLatency(true) << w.samples;
        EndLine(out);
    }
    out << w.outputDevice << device->GetDeviceName(false);
    EndLine(out);
    out << w.working << BoolWord(IsAudioDeviceWorking(false));
    EndLine(out);
    out << w.latency << device->GetLatency(false) << w.samples;
    EndLine(out);

    out << w.sampleRate << device->GetSampleRate() << w.hertz;
    EndLine(out);
    out << w.sampleRatesMatch << BoolWord(device->SampleRatesMatch());
    EndLine(out);
    out << w.isAlive << BoolWord(device->IsAlive());
    EndLine(out);
    out << w.isRunning << BoolWord(device->IsRunning(false));
    EndLine(out);
    out << w.isResampling << BoolWord(device->IsResampling());
    EndLine(out);
    out << w.ioBlockSize << device->GetIOBlockSize() << w.samples;
    EndLine(out);
    out << w.dropouts << PeekDropoutCount();
    EndLine(out);

    out << w.loadHeader;
    EndLine(out);
    out << w.loadIndent;
    for (const double value : {average, minimum, maximum})
        out << LoadText(value) << w.percent << w.separator;
    out << LoadText(deviation);
    EndLine(out);
}

} // namespace zunaudiodevice
