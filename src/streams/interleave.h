#pragma once
// Interleaving the channels of a device into one buffer and back: the step between the library's
// per-channel float rings and a device that takes or delivers all of its channels in one buffer
// of 16-bit, packed 24-bit, 32-bit integer or 32-bit float samples (the Windows wave and WASAPI
// devices). Each call moves all channels in one pass: blocks of frames are transposed in vector
// registers and leave as whole vectors.
//
// Rendering (float to device), each sample with its channel's clip levels [minimum, maximum]:
//   c = the sample clamped to the levels, as AudioDevicePhysicalStream::ReadInterleavedFloat
//       clamps (NaN passes the clamp);
//   float: c, a signalling NaN made quiet;
//   int16, int24, int32: c times 2^15, 2^23, 2^31 (exact), rounded to the nearest integer with
//       halves to even, saturated at the type's limits (+1.0 gives 32767, 8388607, 2147483647;
//       -1.0 the minimum), NaN gives 0, the infinities saturate.
// Capturing (device to float): int16, int24, int32 times 2^-15, 2^-23, 2^-31 (int32 is first
// rounded to float, to nearest); float is copied bit for bit.
//
// Rounding follows the processor's rounding mode, which hosts leave at round-to-nearest.
// Integer samples are little-endian; int24 samples take 3 bytes each, packed. No call allocates,
// locks or waits: they run on audio threads.
#include <zunaudiodevice/audiodevicephysicalstream.h>
#include <zunaudiodevice/export.h>

#include <cstddef>
#include <cstdint>

namespace zunaudiodevice {

// The sample formats of an interleaved device buffer; the values are the wave streams' format
// index.
enum class DeviceSampleFormat : int {
    kInt16 = 1,   // signed 16-bit, 2 bytes
    kInt24 = 2,   // signed 24-bit, 3 bytes packed
    kInt32 = 3,   // signed 32-bit, 4 bytes
    kFloat32 = 4, // IEEE float, 4 bytes
};

// Bytes of one sample of format; 0 for a value that is no format.
ZUNAUDIODEVICE_API int GetDeviceSampleBytes(DeviceSampleFormat format);

// The clip levels of one channel.
struct ChannelClipLevels {
    float maximum;
    float minimum;
};

// Frame k of channel c (sources[c][k]) becomes sample k * channels + c of destination, converted
// as above with levels[c]. A null sources[c] gives a silent channel (0). levels null: no clip
// levels, and float samples are then copied bit for bit (integer formats still saturate).
// destination holds channels x frames samples of format and overlaps no source. Nothing happens
// for channels < 1, frames < 1, a null destination or a value that is no format.
ZUNAUDIODEVICE_API void InterleaveChannels(const float* const* sources, const ChannelClipLevels* levels, int channels,
                                           int frames, DeviceSampleFormat format, void* destination);

// Sample k * channels + c of source becomes destinations[c][k], converted as above. A null
// destinations[c] is skipped. No destination overlaps source. Nothing happens for channels < 1,
// frames < 1, a null source or a value that is no format.
ZUNAUDIODEVICE_API void DeinterleaveChannels(const void* source, DeviceSampleFormat format, int channels, int frames,
                                             float* const* destinations);

// The render step of a device: reads up to frames frames from each of the channels streams
// (consuming them), through their read regions, and interleaves them into destination as
// InterleaveChannels does, each with its own clip levels. A null stream and the frames past those
// a stream holds give silence. framesRead (channels entries, may be null) receives the frames
// taken from each stream (0 for a null one). When an overwrite-mode ring drops frames while they
// are read, its channel is silenced and counts 0 frames. The reader side of every stream.
ZUNAUDIODEVICE_API void ReadInterleavedChannels(const AudioDevicePhysicalStreamPtr* streams, int channels,
                                                int frames, DeviceSampleFormat format, void* destination,
                                                std::uint32_t* framesRead);

// Test seam: false runs the plain per-sample code on processors with vector support too, so that
// both give the same results; true (the default) chooses by the processor.
ZUNAUDIODEVICE_API void SetInterleaveVectorsForTesting(bool enabled);

} // namespace zunaudiodevice
