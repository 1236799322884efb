// The portable part of the endpoint changes: the endpoint ID rule, the state and event maps and the
// property key lookup.
#include "classes/endpointchanges.h"

#include <zuncore/utility/guid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace zunaudiodevice;
using zuncore::UTF16String;

namespace {

// Both sides of a comparison pass through this conversion, so a mismatch is printed as readable
// UTF-8. The copy is built from a C string and therefore ends at the first NUL.
std::string Narrow(const UTF16String& s) { return std::string(zuncore::utility::UTF16to8(s).c_str()); }

// One row for either extraction test: `id` goes in, `uid` must come out. The comparison is
// case-sensitive, so expected GUIDs are spelled in upper case even where the input is lower case.
struct UIDCase {
    const char16_t* id;
    const char16_t* uid;
};

// The rule starts after the last "{" and ends at the first "}" that follows it, or at the end of
// the text if there is none. For "x}{tail" the last "{" is at index 2 and no "}" follows, so
// "tail" is taken and becomes "TAIL"; a search for "}" from the start would stop at index 1,
// before the part even begins.
TEST(EndpointIdToDeviceUID, KeepsTheLastBracedPartUpperCased)
{
    const UIDCase cases[] = {
        // the system's usual endpoint ID: two braced parts joined by a point
        {u"{0.0.0.00000000}.{5a17e001-0000-4000-8000-000000000001}", u"5A17E001-0000-4000-8000-000000000001"},
        {u"{0.0.1.00000000}.{5A17E013-0000-4000-8000-000000000013}", u"5A17E013-0000-4000-8000-000000000013"},
        // text after the closing brace goes
        {u"{0.0.0.00000000}.{abc}#tail", u"ABC"},
        // no "{": the whole text, upper-cased
        {u"SWD\\MMDEVAPI\\plain-id", u"SWD\\MMDEVAPI\\PLAIN-ID"},
        {u"", u""},
        // "{" without a following "}": everything after the last "{"
        {u"{0.0.0.00000000}.{5a17e001-0000", u"5A17E001-0000"},
        {u"{first}.{", u""},
        // a "}" only before the last "{" does not count
        {u"x}{tail", u"TAIL"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(EndpointIdToDeviceUID(c.id)), Narrow(c.uid)) << Narrow(c.id);
}

// Here both braces are required, and a missing one gives an empty string, the same result as "{}",
// so a caller cannot tell the two apart. In the interface path the last braced part is the
// trailing GUID, not the endpoint's own. "{a}.{b}tail}" shows that the nearest closing brace
// counts: the result is "B", not "B}TAIL".
TEST(ExtractBracedGuid, TakesTheTextBetweenTheLastOpeningBraceAndTheNextClosingOne)
{
    const UIDCase cases[] = {
        // a device interface path and an endpoint ID
        {u"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{5a17e001-0000-4000-8000-000000000001}#{e6327cad-dcec-4949-ae8a-991e976a79d2}",
         u"E6327CAD-DCEC-4949-AE8A-991E976A79D2"},
        {u"{0.0.1.00000000}.{5a17e011-0000-4000-8000-000000000011}", u"5A17E011-0000-4000-8000-000000000011"},
        {u"{}", u""},
        // either brace missing: nothing, unlike the endpoint ID rule
        {u"SWD\\MMDEVAPI\\plain-id", u""},
        {u"", u""},
        {u"{0.0.0.00000000}.{5a17e001-0000", u""},
        {u"x}{tail", u""},
        {u"{a}.{b}tail}", u"B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(ExtractBracedGuid(c.id)), Narrow(c.uid)) << Narrow(c.id);
}

TEST(EndpointChangeMaps, StatesBecomeCodesAndCodesBecomeDeviceEvents)
{
    // States are matched as whole values, not tested bit by bit: 0x3 contains the 0x1 bit yet is
    // no arrival, and 0xF contains all three "gone" bits yet is no removal.
    const std::pair<std::uint32_t, int> states[] = {
        {0x1, imm::kDeviceArrived}, {0x2, imm::kDeviceGone}, {0x4, imm::kDeviceGone}, {0x8, imm::kDeviceGone},
        {0x10, imm::kOtherState},   {0x0, imm::kOtherState}, {0x3, imm::kOtherState}, {0xF, imm::kOtherState},
    };
    for (const auto& [state, code] : states)
        EXPECT_EQ(MapDeviceStateToChange(state), code) << "state " << state;

    // Only arrival and removal lead to a device event. A changed default device, any other state
    // and the extra code 7 all give none.
    const std::pair<int, std::uint32_t> events[] = {
        {imm::kDeviceArrived, kDeviceEventArrival}, {imm::kDeviceGone, kDeviceEventRemoval},
        {imm::kDefaultDeviceChanged, kDeviceEventNone}, {imm::kOtherState, kDeviceEventNone}, {7, kDeviceEventNone},
    };
    for (const auto& [code, event] : events)
        EXPECT_EQ(MapChangeToDeviceEvent(code), event) << "code " << code;
    // The rows above compare by name and would still pass if the constants were renumbered, so
    // their numeric values are pinned here.
    EXPECT_EQ(kDeviceEventArrival, 1u);
    EXPECT_EQ(kDeviceEventRemoval, 4u);
}

// A row feeds two checks: the format and property ID must give `key`, and that key must give
// `name`.
struct KeyCase {
    const char* formatId;
    std::uint32_t propertyId;
    EndpointPropertyKey key;
    const char* name;
};

// Both halves of the pair decide the result. Property 3 is known under the E4870E26 format but
// unknown under F19F064D, and a GUID that differs only in its last digit finds nothing even with
// the valid property 4.
TEST(LookupPropertyKey, KnowsThePublishedKeysAndNothingElse)
{
    constexpr const char* kEndpoint = "1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E";
    // Written with braces and in lower case, unlike the endpoint format above, so the table also
    // relies on the GUID parser taking both spellings.
    constexpr const char* kDevice = "{a45c254e-df1c-4efd-8020-67d146a850e0}";
    const KeyCase cases[] = {
        {kEndpoint, 0, kPKEY_AudioEndpoint_FormFactor, "kPKEY_AudioEndpoint_FormFactor"},
        {kEndpoint, 1, kPKEY_AudioEndpoint_ControlPanelPageProvider, "kPKEY_AudioEndpoint_ControlPanelPageProvider"},
        {kEndpoint, 2, kPKEY_AudioEndpoint_Association, "kPKEY_AudioEndpoint_Association"},
        {kEndpoint, 3, kPKEY_AudioEndpoint_PhysicalSpeakers, "kPKEY_AudioEndpoint_PhysicalSpeakers"},
        {kEndpoint, 4, kPKEY_AudioEndpoint_GUID, "kPKEY_AudioEndpoint_GUID"},
        {kEndpoint, 5, kPKEY_AudioEndpoint_Disable_SysFx, "kPKEY_AudioEndpoint_Disable_SysFx"},
        {kEndpoint, 6, kPKEY_AudioEndpoint_FullRangeSpeakers, "kPKEY_AudioEndpoint_FullRangeSpeakers"},
        {kEndpoint, 7, kPKEY_AudioEndpoint_Supports_EventDriven_Mode, "kPKEY_AudioEndpoint_Supports_EventDriven_Mode"},
        {kEndpoint, 8, kPKEY_AudioEndpoint_JackSubType, "kPKEY_AudioEndpoint_JackSubType"},
        {"F19F064D-082C-4E27-BC73-6882A1BB8E4C", 0, kPKEY_AudioEngine_DeviceFormat, "kPKEY_AudioEngine_DeviceFormat"},
        {"E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04", 3, kPKEY_AudioEngine_OEMFormat, "kPKEY_AudioEngine_OEMFormat"},
        {"026E516E-B814-414B-83CD-856D6FEF4822", 2, kPKEY_DeviceInterface_FriendlyName,
         "kPKEY_DeviceInterface_FriendlyName"},
        {kDevice, 2, kPKEY_Device_DeviceDesc, "kPKEY_Device_DeviceDesc"},
        {kDevice, 14, kPKEY_Device_FriendlyName, "kPKEY_Device_FriendlyName"},
        {"8C7ED206-3F8A-4827-B3AB-AE9E1FAEFC6C", 2, kPKEY_Device_ContainerId, "kPKEY_Device_ContainerId"},
        // a known format with another property id, a near GUID, the nil GUID
        {kEndpoint, 9, kPKEY_Unknown, "kPKEY_Unknown"},
        {"F19F064D-082C-4E27-BC73-6882A1BB8E4C", 3, kPKEY_Unknown, "kPKEY_Unknown"},
        {"1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0F", 4, kPKEY_Unknown, "kPKEY_Unknown"},
        {"00000000-0000-0000-0000-000000000000", 0, kPKEY_Unknown, "kPKEY_Unknown"},
    };
    for (const auto& c : cases) {
        zuncore::utility::Guid formatId;
        // An ASSERT, because the lookup below would say nothing useful about a GUID that failed to
        // parse.
        ASSERT_TRUE(zuncore::utility::Guid::StringToGUID(c.formatId, formatId)) << c.formatId;
        const EndpointPropertyKey key = LookupPropertyKey(formatId, c.propertyId);
        EXPECT_EQ(key, c.key) << c.formatId << " " << c.propertyId;
        EXPECT_STREQ(EndpointPropertyKeyName(key), c.name) << c.formatId << " " << c.propertyId;
    }
    // A value outside the table must still give a printable name, the same one the unknown key
    // has.
    EXPECT_STREQ(EndpointPropertyKeyName(static_cast<EndpointPropertyKey>(99)), "kPKEY_Unknown");
}

} // namespace
