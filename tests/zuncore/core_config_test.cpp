/*
 * Checks text lookup, contract errors and start-up settings, all of which live in process-wide
 * state. The localizer takes a key of the form path=English and returns the translation stored for
 * the path, or else the English part. A thrown contract error takes its message from that same
 * localizer, so a stored translation changes what() as well. Because the state outlives a single
 * test, the tests put back what they set before they end.
 */
#include <zuncore/config/error.h>
#include <zuncore/config/initconfig.h>
#include <zuncore/config/localizer.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using zuncore::UTF16String;
using zuncore::config::Localizer;

// Copies by length into a standard string, which the test macros can compare with a literal.
std::u16string Units(const UTF16String& s) { return std::u16string(s.data(), s.size()); }

class LocalizerTest : public ::testing::Test {
protected:
    // The localizer is one shared object, so a translation left behind would change the text that
    // later tests read.
    void TearDown() override { Localizer::Get().ClearTranslations(); }
};

TEST_F(LocalizerTest, EnglishTextFollowsTheFirstEqualsSign)
{
    auto& localizer = Localizer::Get();
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/zunaudiodevice/NoInput=No Input")), u"No Input");
    // Only the first '=' separates: the path is "$$$/a/b" and the text "x = y=z" keeps its own
    // equals signs and blanks.
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/a/b=x = y=z")), u"x = y=z");
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/a/empty=")), u"");
    EXPECT_EQ(Units(localizer.GetLocalizedString("WASAPI")), u"WASAPI") << "a key without '=' is its own text";
    // The literal is split before "e" because a hex escape takes in all hex digits that follow, so
    // \x9Fe would be read as one value. The bytes C3 BC and C3 9F are UTF-8 for U+00FC and U+00DF.
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/a/b=Gr\xC3\xBC\xC3\x9F" "e")), u"Gr\u00FC\u00DFe");
    EXPECT_TRUE(localizer.GetLocalizedString(nullptr).empty());
}

TEST_F(LocalizerTest, TranslationsReplaceTheEnglishTextByPath)
{
    auto& localizer = Localizer::Get();
    localizer.SetTranslation("$$$/zunaudiodevice/NoInput", u"Kein Eingang");
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/zunaudiodevice/NoInput=No Input")), u"Kein Eingang");
    // This path merely begins with the translated one, so a prefix match would wrongly return the
    // German text.
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/zunaudiodevice/NoInputX=No Input")), u"No Input");
    // Without '=' the whole key serves as the path, so plain names can be translated too.
    localizer.SetTranslation("MME", u"Wave");
    EXPECT_EQ(Units(localizer.GetLocalizedString("MME")), u"Wave");
    localizer.ClearTranslations();
    EXPECT_EQ(Units(localizer.GetLocalizedString("$$$/zunaudiodevice/NoInput=No Input")), u"No Input");
}

TEST_F(LocalizerTest, ConcurrentReadersSeeEitherText)
{
    auto& localizer = Localizer::Get();
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Units copies the text before the two comparisons, so both look at the same value
                // even while the writer goes on.
                const auto text = Units(localizer.GetLocalizedString("$$$/k=English"));
                if (text != u"English" && text != u"Deutsch")
                    ++bad;
            }
        });
    }
    // The main thread is the writer and flips the entry between present and absent, so readers
    // meet both states and the moments of change.
    for (int i = 0; i < 500; ++i) {
        localizer.SetTranslation("$$$/k", u"Deutsch");
        localizer.ClearTranslations();
    }
    // The readers use locals of this function by reference, so they must end before the count is
    // read and the function returns.
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ContractError, CarriesTheLocalizedTextAndTheCondition)
{
    try {
        zuncore::config::ThrowError("sAudioDeviceMgr.get() != NULL");
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        // Catching the base class shows that callers who know only std::logic_error still get the
        // message; the cast below reaches the condition text.
        EXPECT_STREQ(e.what(), "An input contract violation has occurred!");
        const auto* violation = dynamic_cast<const zuncore::config::ContractViolation*>(&e);
        ASSERT_NE(violation, nullptr);
        EXPECT_STREQ(violation->Condition(), "sAudioDeviceMgr.get() != NULL");
    }

    Localizer::Get().SetTranslation("$$$/zuncore/utility/Error/Contract/InputContractViolation",
                                     u"Vertragsverletzung \u00FC");
    // The null pointer makes the first requirement fail and the last one hold.
    const int* pointer = nullptr;
    try {
        ZUNCORE_REQUIRE(pointer != nullptr);
        FAIL() << "no throw";
    } catch (const zuncore::config::ContractViolation& e) {
        // The translation is stored as UTF-16 but what() returns UTF-8, so U+00FC comes out as the
        // bytes C3 BC.
        EXPECT_STREQ(e.what(), "Vertragsverletzung \xC3\xBC");
        // The macro passes on the source text of its condition, so rewording the condition above
        // changes this string.
        EXPECT_STREQ(e.Condition(), "pointer != nullptr");
    }
    Localizer::Get().ClearTranslations();
    EXPECT_NO_THROW(ZUNCORE_REQUIRE(pointer == nullptr));
}

TEST(InitConfig, IsEmptyUntilSetAndSharesTheList)
{
    namespace lazy = zuncore::config::lazyloader;
    EXPECT_FALSE(lazy::GetInitializeConfig());
    // Any shared pointer with its own deleter will do: the list type itself is opaque here.
    int token = 0;
    // The deleter does nothing because token lives on the stack. The pointer is compared but not
    // dereferenced, as no real list stands behind it.
    boost::shared_ptr<const zuncore::proplist::PropList> config(
        reinterpret_cast<const zuncore::proplist::PropList*>(&token), [](const zuncore::proplist::PropList*) {});
    lazy::SetInitializeConfig(config);
    EXPECT_EQ(lazy::GetInitializeConfig().get(), config.get());
    // One owner is the local variable and the other is the stored configuration; the copy returned
    // in the line above is already gone.
    EXPECT_EQ(config.use_count(), 2);
    // Setting an empty pointer gives up the stored share, which must happen before token goes out
    // of scope.
    lazy::SetInitializeConfig({});
    EXPECT_FALSE(lazy::GetInitializeConfig());
    EXPECT_EQ(config.use_count(), 1);
}

TEST(InitConfig, ClientNameIsSettable)
{
    EXPECT_TRUE(zuncore::config::GetClientName().empty());
    zuncore::config::SetClientName(u" My App ");
    // The blanks at both ends survive, so the name is stored untrimmed.
    EXPECT_EQ(Units(zuncore::config::GetClientName()), u" My App ");
    // Restores the empty name that the first check relies on when the tests are repeated in one
    // process.
    zuncore::config::SetClientName(UTF16String());
}

} // namespace
