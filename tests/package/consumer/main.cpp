// Includes everything the library exports and calls into it.
#include <zunaudiodevice/zunaudiodevice.h>

#include <cstdio>

int main() {
    const auto rates = zunaudiodevice::GetStandardSampleRates();
    if (rates.size() != 24 || rates.front() != 6000.0f || rates.back() != 192000.0f) {
        std::printf("unexpected standard sample rates (%zu)\n", rates.size());
        return 1;
    }
    std::printf("%zu standard sample rates, %g to %g Hz\n", rates.size(), rates.front(), rates.back());
    return 0;
}
