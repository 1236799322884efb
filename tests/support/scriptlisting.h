/*
 * Checks a script class's listed items against a hand-written table, position by position, so both
 * the set of items and their order must match. A differing item or parameter count stops the
 * comparison, while other differences are reported and the comparison goes on.
 */
#pragma once
// Compares the items of a script class, as ScriptEngine::GetListing shows them, with a table.
#include "support/stringprinters.h"

#include <zunscripting/scriptengine.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zadtest {

struct ExpectedScriptItem {
    std::uint32_t flags;
    const char* name;
    const char* type; // PropertyType::ToString
    std::vector<std::pair<const char*, const char*>> parameters; // type, name
    const char* description;
};

inline void ExpectScriptItems(const std::vector<zunscripting::ScriptItemListing>& items,
                              const std::vector<ExpectedScriptItem>& expected)
{
    // Guards the indexing below. The return leaves just this helper, so the calling test goes on.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ExpectedScriptItem& want = expected[i];
        const zunscripting::ScriptItemListing& got = items[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.flags, want.flags);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.description, want.description);
        // A differing parameter count also skips the items after this one.
        ASSERT_EQ(got.parameters.size(), want.parameters.size());
        for (std::size_t p = 0; p < want.parameters.size(); ++p) {
            EXPECT_EQ(got.parameters[p].type, want.parameters[p].first);
            EXPECT_EQ(got.parameters[p].name, want.parameters[p].second);
        }
    }
}

} // namespace zadtest
