/*
 * Turns each endpoint change a subscriber receives into a plain record that tests can compare with
 * an expected one. A recorder hands out numbered slots, and they all append to one list guarded by
 * a mutex, so changes stay in the order they were recorded, whichever thread ran the slot. The
 * helper functions build the matching expected records for changes on the main thread. Slots point
 * back to their recorder, so it must outlive every subscription made with them.
 */
#pragma once
// Records what subscribers of the endpoint-change signal receive: the slot that received it, the
// change, and whether it ran on the main thread.
#include "classes/endpointchanges.h"

#include <zuncore/threads/threadid.h>
#include <zuncore/utility/strings.h>

#include <boost/variant/get.hpp>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace zadtest {

// One received change, flattened. Fields that belong to another alternative keep their defaults,
// so expected and recorded values can be compared whole.
struct EndpointChange {
    int slot = 0;
    int what = 0;
    int code = 0;
    std::string text;                  // alternative 2: the endpoint id
    std::string uid;                   // alternatives 0 and 1
    std::string name;                  // alternative 0
    unsigned rate = 0, channels = 0;   // alternative 1
    // The variant's index starts at 0, so -1 marks a record not yet filled from a change.
    int alternative = -1;
    bool onMainThread = false;

    // The thread flag takes part, so a change with the right content on the wrong thread is still
    // unequal.
    bool operator==(const EndpointChange& o) const
    {
        return slot == o.slot && what == o.what && code == o.code && text == o.text && uid == o.uid &&
               name == o.name && rate == o.rate && channels == o.channels && alternative == o.alternative &&
               onMainThread == o.onMainThread;
    }
};

// GoogleTest finds this by its name and namespace when a comparison fails. Text and uid share one
// pair of quotes because a recorded change fills at most one of them: IdChange(1, 2, "x") prints
// {slot 1, (1, 2), alt 2 "x" "" 0/0, main thread}.
inline void PrintTo(const EndpointChange& c, std::ostream* os)
{
    *os << "{slot " << c.slot << ", (" << c.what << ", " << c.code << "), alt " << c.alternative << " \"" << c.text
        << c.uid << "\" \"" << c.name << "\" " << c.rate << "/" << c.channels << (c.onMainThread ? ", main" : ", OTHER")
        << " thread}";
}

// The expected records of changes that arrive on the main thread.
inline EndpointChange MainThreadChange(int slot, int what, int code, int alternative)
{
    EndpointChange c;
    c.slot = slot;
    c.what = what;
    c.code = code;
    c.alternative = alternative;
    c.onMainThread = true;
    return c;
}
// (1, code, endpoint id)
inline EndpointChange IdChange(int slot, int code, const std::string& id)
{
    EndpointChange c = MainThreadChange(slot, 1, code, 2);
    c.text = id;
    return c;
}
// (2, 1, {uid, name})
inline EndpointChange NameChange(int slot, const std::string& uid, const std::string& name)
{
    EndpointChange c = MainThreadChange(slot, 2, 1, 0);
    c.uid = uid;
    c.name = name;
    return c;
}
// (2, 2, {uid, rate, channels})
inline EndpointChange FormatChange(int slot, const std::string& uid, unsigned rate, unsigned channels)
{
    EndpointChange c = MainThreadChange(slot, 2, 2, 1);
    c.uid = uid;
    c.rate = rate;
    c.channels = channels;
    return c;
}

class EndpointChangeRecorder {
public:
    // A slot that records under the given number.
    zunaudiodevice::imm::EndpointChangeSlot Slot(int slot)
    {
        return [this, slot](zunaudiodevice::imm::ChangedWhat what, int code, zunaudiodevice::DeviceChangeVariant change) {
            EndpointChange c;
            c.slot = slot;
            c.what = static_cast<int>(what);
            c.code = code;
            c.alternative = change.which();
            // Asked inside the slot, because the answer concerns the thread that delivers the
            // change, not the one that subscribed.
            c.onMainThread = zuncore::threads::CurrentThreadIsMainThread();
            const auto narrow = [](const zuncore::UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); };
            // The pointer form of get returns null for a different alternative, so at most one of
            // these three blocks fills the record.
            if (const auto* text = boost::get<zuncore::UTF16String>(&change))
                c.text = narrow(*text);
            if (const auto* name = boost::get<zunaudiodevice::support::DeviceNameProperty>(&change)) {
                c.uid = narrow(name->deviceUID);
                c.name = narrow(name->name);
            }
            if (const auto* format = boost::get<zunaudiodevice::support::DeviceFormatProperty>(&change)) {
                c.uid = narrow(format->deviceUID);
                c.rate = format->sampleRate;
                c.channels = format->channels;
            }
            // Locked only for the append; the conversions above work on local data.
            std::lock_guard<std::mutex> lock(mMutex);
            mChanges.push_back(c);
        };
    }

    // Returns a copy made under the lock, so a test can go through it while slots continue to
    // record.
    std::vector<EndpointChange> Changes() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mChanges;
    }
    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mChanges.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mChanges.clear();
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mMutex;
    std::vector<EndpointChange> mChanges;
};

} // namespace zadtest
