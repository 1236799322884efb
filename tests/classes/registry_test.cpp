// The class registry: registration order, the filter, rejected classes, the library's own
// registrars and the test class's registration.
#include "support/testdeviceclass.h"

#include <zunaudiodevice/audiodeviceclass.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace zunaudiodevice;

namespace {

// Indexed by the class number N. `sLive` falls again when an object is destroyed and `sMade` does
// not, so together they show that an object was made and is already gone.
int sLive[3];
int sMade[3];

// Each N gives a separate type with its own ID and its own counters. N has to stay within 0 to 2,
// the size of the arrays above.
template <int N>
class CountedClass : public AudioDeviceClass {
public:
    CountedClass() : AudioDeviceClass(false)
    {
        ++sLive[N];
        ++sMade[N];
    }
    ~CountedClass() override { --sLive[N]; }
    // Only the last character varies, '0' to '2', which lets the tests tell their classes apart by
    // ID.
    static constexpr std::uint32_t kID = MakeClassIdentifier('r', 'g', 'x', char('0' + N));
    std::uint32_t GetClassID() const override { return kID; }
    zuncore::UTF16String GetClassName() const override { return u"Counted"; }
    void GetDeviceInfoMap(DeviceInfoMap&, InputOutputType) override {}
};

// The registry is a process-wide singleton that other tests also use, so the fixture adds its
// three creators before each test and takes them out afterwards.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters outlive each test, so they are cleared before anything can create a class.
        std::fill(std::begin(sLive), std::end(sLive), 0);
        std::fill(std::begin(sMade), std::end(sMade), 0);
        auto& registry = AudioDeviceClassRegistry::GetInstance();
        registry.Register(&first);
        registry.Register(&second);
        registry.Register(&third);
    }
    void TearDown() override
    {
        auto& registry = AudioDeviceClassRegistry::GetInstance();
        // The registry holds pointers to the creators, which are members of this fixture; one left
        // registered would dangle once the fixture is destroyed.
        registry.Unregister(&first);
        registry.Unregister(&second);
        registry.Unregister(&third);
    }
    // The library's own classes are offered as well, and which ones depends on the build, so the
    // tests look only at these three IDs.
    static bool IsOurs(std::uint32_t id)
    {
        return id == CountedClass<0>::kID || id == CountedClass<1>::kID || id == CountedClass<2>::kID;
    }

    AudioDeviceClassCreator<CountedClass<0>, false> first;
    // The only creator whose flag is true; DefaultCreatorMarksItsClass relies on that.
    AudioDeviceClassCreator<CountedClass<1>, true> second;
    AudioDeviceClassCreator<CountedClass<2>, false> third;
};

TEST_F(RegistryFixture, KeepsAcceptedClassesInRegistrationOrderAndDestroysRejectedOnesAtOnce)
{
    std::vector<std::uint32_t> offered;
    std::vector<AudioDeviceClassPtr> kept;
    // Returning false rejects a class. The library's classes are accepted here too, so `kept`
    // holds more than the fixture's own.
    AudioDeviceClassRegistry::GetInstance().CreateDeviceClasses(kept, [&](std::uint32_t const& id) {
        if (IsOurs(id))
            offered.push_back(id);
        if (id == CountedClass<1>::kID) {
            EXPECT_EQ(sLive[1], 1) << "the filter sees a constructed class";
        }
        return id != CountedClass<1>::kID;
    });
    EXPECT_EQ(offered, (std::vector<std::uint32_t>{CountedClass<0>::kID, CountedClass<1>::kID, CountedClass<2>::kID}));
    // Taken together with the live count below: the rejected class was made exactly once and is
    // gone before the list is released.
    EXPECT_EQ(sMade[1], 1);
    EXPECT_EQ(sLive[1], 0) << "rejected: constructed and destroyed";

    std::vector<std::uint32_t> ours;
    for (const auto& c : kept) {
        if (IsOurs(c->GetClassID()))
            ours.push_back(c->GetClassID());
    }
    EXPECT_EQ(ours, (std::vector<std::uint32_t>{CountedClass<0>::kID, CountedClass<2>::kID}));
    EXPECT_EQ(sLive[0], 1);
    EXPECT_EQ(sLive[2], 1);
    // Iterating by reference matters, as a copied pointer would be a second holder and raise the
    // count being checked.
    for (const auto& c : kept) {
        if (IsOurs(c->GetClassID())) {
            EXPECT_EQ(c->GetRefCount(), 1) << "only the output list holds it";
        }
    }
    // The list held the last references, so clearing it has to destroy both accepted classes.
    kept.clear();
    EXPECT_EQ(sLive[0] + sLive[2], 0);
}

TEST_F(RegistryFixture, RegisteringTwiceChangesNothingAndUnregisterRemoves)
{
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    // Sizes are compared with this starting value because the number of library classes varies
    // with the build.
    const auto size = registry.End() - registry.Begin();
    registry.Register(&first);
    // Registering through a registrar object is covered as well: `second` is already present, so
    // it must not be added again.
    AudioDeviceClassRegistrar again(&second);
    EXPECT_EQ(registry.End() - registry.Begin(), size);
    registry.Unregister(&second);
    EXPECT_EQ(registry.End() - registry.Begin(), size - 1);
    EXPECT_EQ(std::find(registry.Begin(), registry.End(), &second), registry.End());
    registry.Register(&second); // back at the end
    EXPECT_EQ(*(registry.End() - 1), &second);
}

// `late` creates the same class as `second`, so entries are told apart by the creator's address
// and not by class ID.
TEST_F(RegistryFixture, OrderKeysPlaceACreatorWhateverItsRegistrationTime)
{
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    AudioDeviceClassCreator<CountedClass<1>, false> late; // registered last, keyed as ASIO
    AudioDeviceClassRegistrar keyed(&late, kAsioClassRegistrationOrder);
    const auto position = [&](const AudioDeviceClassCreatorBase* c) {
        // A creator that isn't found yields the full size, so a missing `late` fails the "less
        // than" check below.
        return std::find(registry.Begin(), registry.End(), c) - registry.Begin();
    };
    std::ptrdiff_t nullPosition = -1;
    // The registry lists creators only, so finding the null class means creating each one to ask
    // its ID; the temporary is released at the end of the condition.
    for (auto it = registry.Begin(); it != registry.End(); ++it)
        if ((*it)->Create()->GetClassID() == MakeClassIdentifier('n', 'u', 'l', 'l'))
            nullPosition = it - registry.Begin();
    // With -1 left in place, the next comparison would hold for any position and prove nothing.
    ASSERT_GE(nullPosition, 0);
    EXPECT_GT(position(&late), nullPosition);
    EXPECT_LT(position(&late), position(&first)) << "before every creator registered without a key";
    EXPECT_LT(position(&first), position(&second));
    EXPECT_LT(position(&second), position(&third));
    // `late` is local to this test and unknown to TearDown, so it has to leave the registry before
    // it goes out of scope.
    registry.Unregister(&late);
}

TEST_F(RegistryFixture, DefaultCreatorMarksItsClass)
{
    EXPECT_FALSE(first.Create()->IsDefault());
    EXPECT_TRUE(second.Create()->IsDefault());
    // The created classes were temporaries, each destroyed at the end of its own statement.
    EXPECT_EQ(sLive[0] + sLive[1], 0);
}

// An empty predicate does not mean "accept everything": calling an empty std::function throws. The
// output list must stay empty and none of the fixture's classes may remain alive.
TEST_F(RegistryFixture, EmptyPredicateThrowsAtTheFirstClass)
{
    std::vector<AudioDeviceClassPtr> kept;
    EXPECT_THROW(AudioDeviceClassRegistry::GetInstance().CreateDeviceClasses(kept, {}), std::bad_function_call);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(sLive[0] + sLive[1] + sLive[2], 0);
}

TEST(RegistryStatic, LibraryClassesRegisterThemselvesAtLoadInTheFixedOrder)
{
    // The full permitted sequence. A build may lack some of these, so only the relative order is
    // checked below, plus the presence of those required by name.
    const std::vector<std::uint32_t> order = {
        MakeClassIdentifier('m', 'u', 'l', 't'), MakeClassIdentifier('n', 'u', 'l', 'l'),
        MakeClassIdentifier('a', 's', 'i', 'o'), MakeClassIdentifier('w', 'a', 's', 'p'),
        MakeClassIdentifier('m', 'm', 'e', ' ')};
    std::vector<std::uint32_t> registered;
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    for (auto it = registry.Begin(); it != registry.End(); ++it) {
        const std::uint32_t id = (*it)->Create()->GetClassID();
        if (id != zadtest::kTestDeviceClassID) // registered by other tests of this process
            registered.push_back(id);
    }
    // Whatever this build has, in that order and nothing else before the tests add theirs.
    ASSERT_FALSE(registered.empty());
    EXPECT_NE(std::find(registered.begin(), registered.end(), order[1]), registered.end()) << "the null class";
#ifdef _WIN32
    EXPECT_NE(std::find(registered.begin(), registered.end(), order[2]), registered.end()) << "the ASIO class";
#endif
    auto next = order.begin();
    for (std::uint32_t id : registered) {
        // Each search resumes just after the previous match. With null, asio and mme registered,
        // the matches are at 1, 2 and 4; a wasp after that would be searched for from the end and
        // fail, as would a class registered twice.
        next = std::find(next, order.end(), id);
        ASSERT_NE(next, order.end()) << "class " << std::hex << id << " out of order or unknown";
        ++next;
    }
}

#ifdef _WIN32
TEST(RegistryStatic, TheWindowsBuildRegistersItsWasapiAndMMEClassesAtTheirKeys)
{
    std::vector<std::uint32_t> registered;
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    for (auto it = registry.Begin(); it != registry.End(); ++it)
        registered.push_back((*it)->Create()->GetClassID());
    // Returns an iterator into `registered`, so "less than" between two results compares their
    // positions.
    const auto at = [&](std::uint32_t id) { return std::find(registered.begin(), registered.end(), id); };
    const auto wasapi = at(MakeClassIdentifier('w', 'a', 's', 'p'));
    const auto mme = at(MakeClassIdentifier('m', 'm', 'e', ' '));
    ASSERT_NE(wasapi, registered.end()) << "the WASAPI class";
    ASSERT_NE(mme, registered.end()) << "the MME class";
    EXPECT_LT(wasapi, mme);
    // A missing null class would give the end iterator and fail here, so it needs no check of its
    // own.
    EXPECT_LT(at(MakeClassIdentifier('n', 'u', 'l', 'l')), wasapi);
}
#endif

TEST(RegistryStatic, TestClassRegistersOnceAfterTheLibraryClasses)
{
    auto& registry = AudioDeviceClassRegistry::GetInstance();
    // Another test in this process may have left the class registered, which would make the count
    // below one too high.
    zadtest::UnregisterTestDeviceClass();
    const auto before = registry.End() - registry.Begin();
    zadtest::RegisterTestDeviceClass();
    zadtest::RegisterTestDeviceClass();
    ASSERT_EQ(registry.End() - registry.Begin(), before + 1);
    const int made = zadtest::TestDeviceClass::GetConstructedCount();
    // Registered without an order key, the class is expected as the last entry.
    AudioDeviceClassPtr created = (*(registry.End() - 1))->Create();
    EXPECT_EQ(created->GetClassID(), zadtest::kTestDeviceClassID);
    EXPECT_EQ(zadtest::TestDeviceClass::GetConstructedCount(), made + 1);
    EXPECT_EQ(zadtest::TestDeviceClass::GetInstance(), created.get());
    // This was the only reference, so the object is destroyed and the instance pointer must be
    // null again.
    created.reset();
    EXPECT_EQ(zadtest::TestDeviceClass::GetInstance(), nullptr);
    zadtest::UnregisterTestDeviceClass();
    EXPECT_EQ(registry.End() - registry.Begin(), before);
}

} // namespace
