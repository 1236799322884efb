/*
 * Presents one property of an audio device class to scripts: its flags, current and default value,
 * limits and value list. The static registrar registers the class, DefineObject declares its
 * read-only properties, and Initialize creates a record of the type that fits the property ID and
 * hands it to the device class. The text getters go through VisitValues, which casts the record
 * back to that type, and then format what its has-flags announce. Without a record the flags read
 * false and the texts and lists are empty, so Initialize has to run before the getters have
 * anything to report.
 */
#include <zunaudiodevice/audiodevicemgr.h>
#include <zunaudiodevice/audiodevicepropertyinfoobject.h>

#include "scriptingdefs.h"

#include <zunscripting/scriptdefinition.h>

#include <charconv>

namespace zunaudiodevice::scripting {

using namespace zunscripting;

namespace {

// A namespace-scope object, so the registration runs during static initialization.
// MakePropertyInfo later asks the object factory for this class by name.
ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<AudioDevicePropertyInfoObject>());

zuncore::UTF16String Ascii(const char* begin, const char* end)
{
    return zuncore::UTF16String(begin, end); // digits, signs, '.', 'e', "inf", "nan": ASCII only
}

// "%1.*lg" at precision 12, the float widened to double, whatever the process locale.
zuncore::UTF16String Format(float value)
{
    // Much larger than 12 significant digits with sign, point and exponent can need, which is why
    // result.ec is not looked at.
    char buffer[512];
    // The general format drops trailing zeros: 44100.0f gives "44100", and 0.1f, which widens to
    // 0.100000001490116, gives "0.10000000149".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::general, 12);
    return Ascii(buffer, result.ptr);
}

zuncore::UTF16String Format(int value)
{
    // The longest 32-bit value, "-2147483648", takes 11 characters, so the conversion cannot run
    // out of room.
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Ascii(buffer, result.ptr);
}

zuncore::UTF16String Format(bool value) { return value ? u"true" : u"false"; }

// Value lists write bools as digits.
template <class T>
zuncore::UTF16String FormatListEntry(T value)
{
    return Format(value);
}
// Has to stay ahead of GetValueList, whose use of FormatListEntry with bool would otherwise
// instantiate the general template first.
template <>
zuncore::UTF16String FormatListEntry(bool value)
{
    return value ? u"1" : u"0";
}

// Calls visit with the record as the values type of the property; nothing for a record of another
// type or a property outside 0 to 3.
template <class Visitor>
void VisitValues(const AudioDevicePropertyInfo* record, int property, Visitor&& visit)
{
    // This pairing of IDs and types must match the one in Initialize. If they drift apart the cast
    // fails, and the getters return empty text although the has-flags may still read true.
    switch (property) {
    case kPropertySampleRate:
        // A dynamic_cast of a null pointer gives null, so an object without a record needs no
        // separate check.
        if (const auto* values = dynamic_cast<const AudioDevicePropertyInfoValues<float>*>(record))
            visit(*values);
        break;
    case kPropertyIOBlockSize:
    case kPropertyLatencyInMilliseconds:
        if (const auto* values = dynamic_cast<const AudioDevicePropertyInfoValues<int>*>(record))
            visit(*values);
        break;
    case kPropertyExclusiveMode:
        if (const auto* values = dynamic_cast<const AudioDevicePropertyInfoValues<bool>*>(record))
            visit(*values);
        break;
    default:
        break;
    }
}

} // namespace

AudioDevicePropertyInfoObject::AudioDevicePropertyInfoObject() : ScriptObject(GetClassname()) {}

// Copies the pointer, not the record: both objects show the same data until Initialize gives one
// of them a new record.
AudioDevicePropertyInfoObject::AudioDevicePropertyInfoObject(const AudioDevicePropertyInfoObject& other)
    : ScriptObject(other), mProperty(other.mProperty), mRecord(other.mRecord)
{
}

AudioDevicePropertyInfoObject::~AudioDevicePropertyInfoObject() = default;

const char* AudioDevicePropertyInfoObject::GetClassname() { return "AudioDevicePropertyInfo"; }

const char* AudioDevicePropertyInfoObject::GetDescription()
{
    return "Provides information for a given device property ID.A device property specifies whether it is a shared, "
           "available or mutable attribute.It also specifies what kind of value is available (current value/value "
           "list, default value, min/max value.";
}

// Optional data comes in pairs such as hasValueList and valueList. Scripts need the flag to tell a
// missing list from an empty one, since both read as an empty vector.
void AudioDevicePropertyInfoObject::DefineObject()
{
    using Self = AudioDevicePropertyInfoObject;
    ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
    DefineNamespaces(definition, GetClassname());
    const PropertyType flag(ValueKind::kBool);
    const PropertyType text(ValueKind::kString);
    const PropertyType texts(ValueKind::kStringVector);
    definition.AddProperty(ReadOnlyProperty("devicePropertyID", PropertyType(ValueKind::kInt32),
                                            "Returns the device property ID",
                                            MemberFunction::Getter(&Self::GetDeviceProperty)));
    definition.AddProperty(ReadOnlyProperty("shared", flag,
                                            "Returns true whether the device property is a shared attribute",
                                            MemberFunction::Getter(&Self::IsPropertyShared)));
    definition.AddProperty(ReadOnlyProperty("available", flag,
                                            "Returns true whether the device property is a supported attribute",
                                            MemberFunction::Getter(&Self::IsPropertyAvailable)));
    definition.AddProperty(ReadOnlyProperty("mutable", flag,
                                            "Returns true whether the device property is an editable attribute",
                                            MemberFunction::Getter(&Self::IsPropertyMutable)));
    definition.AddProperty(ReadOnlyProperty("hasValue", flag,
                                            "Returns true whether a value for this device property is available",
                                            MemberFunction::Getter(&Self::HasValue)));
    definition.AddProperty(ReadOnlyProperty(
        "hasDefaultValue", flag, "Returns true whether a default value for this device property is available",
        MemberFunction::Getter(&Self::HasDefaultValue)));
    definition.AddProperty(ReadOnlyProperty(
        "hasMinMaxValues", flag, "Returns true whether min and max values for this device property are available",
        MemberFunction::Getter(&Self::HasMinMaxValues)));
    definition.AddProperty(ReadOnlyProperty("hasValueList", flag,
                                            "Returns true whether a value list for this device property is available",
                                            MemberFunction::Getter(&Self::HasValueList)));
    definition.AddProperty(ReadOnlyProperty("value", text, "Returns the value for this device property if available",
                                            MemberFunction::Getter(&Self::GetValue)));
    definition.AddProperty(ReadOnlyProperty("defaultValue", text,
                                            "Returns the default value for this device property if available",
                                            MemberFunction::Getter(&Self::GetDefaultValue)));
    definition.AddProperty(ReadOnlyProperty("minMaxValues", texts,
                                            "Returns the min and max value for this device property if available",
                                            MemberFunction::Getter(&Self::GetMinMaxValues)));
    definition.AddProperty(ReadOnlyProperty("valueList", texts,
                                            "Returns the value list for this device property if available",
                                            MemberFunction::Getter(&Self::GetValueList)));
}

void AudioDevicePropertyInfoObject::Initialize(unsigned classId, AudioDeviceProperty property)
{
    // Stored before the class lookup, so devicePropertyID reports the requested ID even if the
    // class is not found or the ID is not handled below.
    mProperty = static_cast<int>(property);
    const AudioDeviceClassAccessorPtr deviceClass = GetDeviceClass(classId);
    if (!deviceClass)
        return;
    boost::intrusive_ptr<AudioDevicePropertyInfo> record;
    // The record type follows from the ID alone: float for the sample rate, int for block size and
    // latency, bool for exclusive mode. A new property needs a case here and in VisitValues.
    switch (property) {
    case kPropertySampleRate:
        record.reset(new AudioDevicePropertyInfoValues<float>());
        break;
    case kPropertyIOBlockSize:
    case kPropertyLatencyInMilliseconds:
        record.reset(new AudioDevicePropertyInfoValues<int>());
        break;
    case kPropertyExclusiveMode:
        record.reset(new AudioDevicePropertyInfoValues<bool>());
        break;
    default:
        return;
    }
    // mRecord and the local pointer refer to the same record, so whatever GetPropertyInfo writes
    // through the raw pointer is what the getters read.
    mRecord = record;
    deviceClass->GetPropertyInfo(property, record.get());
}

// Compares the formatted texts, which spares a comparison per value type. Twelve digits keep
// distinct floats distinct, and two NaN values with the same text count as equal. The shared,
// available and mutable flags do not take part, and a missing value list equals an empty one. A
// null pointer or an object of another class gives false.
bool AudioDevicePropertyInfoObject::IsEqual(const ScriptObjectPtr& other) const
{
    const auto* info = dynamic_cast<const AudioDevicePropertyInfoObject*>(other.get());
    return info && info->mProperty == mProperty && info->GetValue() == GetValue() &&
           info->GetDefaultValue() == GetDefaultValue() && info->GetMinMaxValues() == GetMinMaxValues() &&
           info->GetValueList() == GetValueList();
}

int AudioDevicePropertyInfoObject::GetDeviceProperty() const { return mProperty; }
// These flags sit in the record's base type, so they need no cast to a values type.
bool AudioDevicePropertyInfoObject::IsPropertyShared() const { return mRecord && mRecord->shared; }
bool AudioDevicePropertyInfoObject::IsPropertyAvailable() const { return mRecord && mRecord->available; }
bool AudioDevicePropertyInfoObject::IsPropertyMutable() const { return mRecord && mRecord->mutable_; }
bool AudioDevicePropertyInfoObject::HasValue() const { return mRecord && mRecord->hasValue; }
bool AudioDevicePropertyInfoObject::HasDefaultValue() const { return mRecord && mRecord->hasDefaultValue; }
bool AudioDevicePropertyInfoObject::HasMinMaxValues() const { return mRecord && mRecord->hasMinMaxValues; }
bool AudioDevicePropertyInfoObject::HasValueList() const { return mRecord && mRecord->hasValueList; }

zuncore::UTF16String AudioDevicePropertyInfoObject::GetValue() const
{
    zuncore::UTF16String out;
    // The generic lambda is instantiated for the float, int and bool records, and overload
    // resolution picks the Format to use; an exclusive mode value thus reads "true" or "false".
    VisitValues(mRecord.get(), mProperty, [&](const auto& values) {
        if (values.hasValue)
            out = Format(values.value);
    });
    return out;
}

zuncore::UTF16String AudioDevicePropertyInfoObject::GetDefaultValue() const
{
    zuncore::UTF16String out;
    VisitValues(mRecord.get(), mProperty, [&](const auto& values) {
        // Does not depend on hasValue: a default is reported even when there is no current value.
        if (values.hasDefaultValue)
            out = Format(values.defaultValue);
    });
    return out;
}

AudioDevicePropertyInfoObject::StringList AudioDevicePropertyInfoObject::GetMinMaxValues() const
{
    StringList out;
    VisitValues(mRecord.get(), mProperty, [&](const auto& values) {
        // The result has either no entries or exactly two, minimum first, so callers must check
        // before indexing it.
        if (values.hasMinMaxValues)
            out = {Format(values.minValue), Format(values.maxValue)};
    });
    return out;
}

AudioDevicePropertyInfoObject::StringList AudioDevicePropertyInfoObject::GetValueList() const
{
    StringList out;
    VisitValues(mRecord.get(), mProperty, [&](const auto& values) {
        if (!values.hasValueList)
            return;
        // Keeps the record's order and any duplicates. A bool list of false and true becomes "0"
        // and "1", while GetValue writes the same values as "false" and "true".
        for (const auto entry : values.valueList)
            out.push_back(FormatListEntry(entry));
    });
    return out;
}

} // namespace zunaudiodevice::scripting
