#pragma once
// Rolling statistics over the latest N values: average, minimum, maximum and the population
// standard deviation; all 0 while empty. Fixed storage, no allocation, no lock: safe on a
// real-time thread (the owner serializes access).
#include <cmath>
#include <cstddef>

namespace zuncore::debug {

template <class T, int N>
class DebugStatisticCounterRolling {
    static_assert(N > 0, "the window holds at least one value");

public:
    void AddValue(T value) noexcept
    {
        mValues[mNext] = value;
        mNext = (mNext + 1) % N;
        if (mCount < N)
            ++mCount;
    }

    void Reset() noexcept
    {
        mCount = 0;
        mNext = 0;
    }

    // Number of values in the window (at most N).
    int GetCount() const noexcept { return mCount; }

    T GetAverage() const noexcept
    {
        if (mCount == 0)
            return T(0);
        T sum = T(0);
        for (int i = 0; i < mCount; ++i)
            sum += mValues[i];
        return sum / static_cast<T>(mCount);
    }

    T GetMinimum() const noexcept
    {
        if (mCount == 0)
            return T(0);
        T result = mValues[0];
        for (int i = 1; i < mCount; ++i)
            if (mValues[i] < result)
                result = mValues[i];
        return result;
    }

    T GetMaximum() const noexcept
    {
        if (mCount == 0)
            return T(0);
        T result = mValues[0];
        for (int i = 1; i < mCount; ++i)
            if (result < mValues[i])
                result = mValues[i];
        return result;
    }

    T GetStandardDeviation() const noexcept
    {
        if (mCount == 0)
            return T(0);
        const T average = GetAverage();
        T sum = T(0);
        for (int i = 0; i < mCount; ++i) {
            const T d = mValues[i] - average;
            sum += d * d;
        }
        return static_cast<T>(std::sqrt(sum / static_cast<T>(mCount)));
    }

private:
    T mValues[N] = {};
    int mCount = 0;
    int mNext = 0;
};

} // namespace zuncore::debug
