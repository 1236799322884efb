// AudioFileWriter with arbitrary channels, rate, block sizes and frame counts, written to a
// temporary file by passes on the calling thread.
#include <zunaudiodevice/audiofilewriter.h>

#include <zuncore/utility/strings.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Decodes the fuzz bytes into a writer configuration, then into a sequence of calls on one writer
// that runs until the bytes are used up. Audio puts, writer passes and null-pointer puts
// interleave in the order the input picks, and both counters are read after each step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The process id keeps parallel fuzz processes off each other's file.
    static const std::string path = "/tmp/zad-fuzz-wavwriter-" + std::to_string(::getpid()) + ".wav";
    FuzzedDataProvider input(data, size);
    // The first bool picks between counts near the plausible range and any int at all.
    const int channels = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-2, 40) : input.ConsumeIntegral<int>();
    const float rate = input.ConsumeBool() ? input.ConsumeFloatingPoint<float>()
                                           : static_cast<float>(input.ConsumeIntegralInRange<int>(-1, 400000));
    zunaudiodevice::AudioFileWriter::TestingOptions options;
    options.startWriterThread = false;
    if (input.ConsumeBool())
        options.dataByteLimit = input.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 20);

    // Every channel pointer points into one block: enough for any frame count given below.
    constexpr int kMaxFrames = 4096;
    std::vector<float> block(kMaxFrames);
    // A ramp that repeats every 97 samples: k = 0 gives -1.0, 48 gives 0.0, 96 gives 1.0.
    for (int k = 0; k < kMaxFrames; ++k)
        block[k] = static_cast<float>(k % 97) / 48.0f - 1.0f;
    const int pointerCount = channels < 0 ? 0 : (channels > 20000 ? 20000 : channels);
    // The extra element keeps data() pointing at a real entry when pointerCount is 0.
    std::vector<float*> planar(static_cast<std::size_t>(pointerCount) + 1, block.data());
    // False for -2 (clamped to 0) and 50000 (clamped to 20000), where planar puts are skipped.
    const bool channelsFit = channels == pointerCount; // the writer reads only channels pointers

    {
        zunaudiodevice::AudioFileWriter writer(channels, rate, zuncore::utility::UTF8to16(path.c_str()), options);
        // Each turn consumes at least one byte for the choice below, so the loop ends.
        while (input.remaining_bytes() > 0) {
            switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
            case 1: {
                const int frames = input.ConsumeIntegralInRange<int>(-8, kMaxFrames);
                if (channelsFit)
                    writer.PutAudio(planar.data(), 0, frames);
                break;
            }
            case 2:
                (void)writer.RunWriterPassForTesting();
                break;
            default:
                writer.PutAudio(nullptr, 0, input.ConsumeIntegralInRange<int>(-8, kMaxFrames));
                break;
            }
            (void)writer.GetDroppedFrameCount();
            (void)writer.GetPendingFrameCountForTesting();
        }
    }
    ::unlink(path.c_str());
    return 0;
}
