// Members the engine runs on the UI thread (kScriptItemCallOnUIThread), and a class's current
// object (a static object property without a function that names its own class).
#include <zunscripting/functionexecutor.h>
#include <zunscripting/scriptdefinition.h>
#include <zunscripting/scriptengine.h>
#include <zunscripting/scriptexception.h>

#include <zuncore/threads/clock.h>
#include <zuncore/threads/eventloop.h>
#include <zuncore/threads/threadid.h>

#include "support/testthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zadtest {
namespace {

using namespace zunscripting;
using zuncore::threads::EventLoop;

// Limits real waiting in RunUntil. Ten times this, 600000 ms, also limits how far the stuck-thread
// test moves its manual clock.
constexpr unsigned kGuardMs = 60000;

// Its records are static, so a test can read them without holding the object that ran, including
// one the engine made itself.
class UIProbe : public ScriptObject {
public:
    UIProbe() : ScriptObject(GetClassname()) { ++sLive; }
    ~UIProbe() override { --sLive; }

    static const char* GetClassname() { return "UIProbe"; }
    static const char* GetDescription() { return "Members on the UI thread"; }
    static void DefineObject()
    {
        ScriptObjectDefinitionBase& definition = ScriptObjectDefinitionBase::Current();
        definition.AddOrModifyNamespace(GetClassname(), 0);
        // No function is given, so the object comes from the engine; IsCurrentObjectValid below
        // decides whether a kept one is still handed out.
        definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemStatic | 0x10, "current",
                                                    PropertyType(ValueKind::kObject, GetClassname()), {}, "The one"));
        definition.AddProperty(ScriptItemDefinition(kScriptItemMethod | kScriptItemCallOnUIThread, "record",
                                                    PropertyType(ValueKind::kInt32),
                                                    {ParameterType(PropertyType(ValueKind::kInt32), "value")},
                                                    "Runs on the UI thread", MemberFunction::Method(&UIProbe::Record)));
        definition.AddProperty(ScriptItemDefinition(kScriptItemReadOnlyProperty | kScriptItemCallOnUIThread, "broken",
                                                    PropertyType(ValueKind::kInt32), {}, "Fails on the UI thread",
                                                    MemberFunction::Getter(&UIProbe::Broken)));
    }

    // Returns value + 1 so that the answer differs from the argument: 5 must come back as 6, which
    // an echoed argument would not satisfy.
    int Record(int value)
    {
        ranOn = zuncore::threads::GetCurrentThreadID();
        ++runs;
        return value + 1;
    }
    int Broken() const { throw std::runtime_error("broken"); }
    // One flag serves all instances, so clearing it makes every UIProbe report itself as invalid.
    bool IsCurrentObjectValid() const override { return sCurrentValid.load(); }

    static std::atomic<int> sLive;
    static std::atomic<bool> sCurrentValid;
    static std::atomic<int> runs;
    static std::atomic<std::uint64_t> ranOn;
};

std::atomic<int> UIProbe::sLive{0};
std::atomic<bool> UIProbe::sCurrentValid{true};
std::atomic<int> UIProbe::runs{0};
std::atomic<std::uint64_t> UIProbe::ranOn{0};

// Has to run before a fixture is built, because the fixture's probe member already asks the
// factory for "UIProbe".
ScriptObjectDefinitionRegistrar sRegistrar(new ScriptObjectDefinitionInitiator<UIProbe>());

class UIMembers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the test's thread the main thread, which the inline call and the posted calls
        // below rely on.
        zuncore::threads::AdaptCurrentEventLoopAsExecutor(true);
        ASSERT_TRUE(zuncore::threads::CurrentThreadIsMainThread());
        // Statics outlive a test. sLive is left alone because it follows objects that may still
        // exist, so tests compare it with an earlier reading.
        UIProbe::runs = 0;
        UIProbe::ranOn = 0;
    }
    // Drains calls still queued, so that none runs during a later test.
    void TearDown() override { EventLoop::RunUntilIdle(); }

    ScriptObjectPtr probe = ScriptObjectFactory::CreateObject("UIProbe");
    ScriptEngine engine;
};

TEST_F(UIMembers, RunOnTheUIThreadFromAnyThread)
{
    EXPECT_EQ(engine.Call(probe, "record", {Value(1)}), Value(2)) << "inline on the UI thread";
    EXPECT_EQ(UIProbe::ranOn.load(), zuncore::threads::GetMainThreadID());

    // A plain variable is enough: the worker writes it, and this thread reads it only after
    // join().
    Value answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = engine.Call(probe, "record", {Value(5)});
        done = true;
        DirectVoidCallOnUIThread([] {}); // wakes the loop to look at done
    });
    // The loop must be pumped before join(). Joining first would block the thread that the
    // worker's call is waiting for.
    EXPECT_TRUE(EventLoop::RunUntil([&] { return done.load(); }, kGuardMs));
    worker.join();
    EXPECT_EQ(answer, Value(6));
    EXPECT_EQ(UIProbe::runs.load(), 2);
    EXPECT_EQ(UIProbe::ranOn.load(), zuncore::threads::GetMainThreadID());

    std::string error;
    // Without this reset the second RunUntil would find its condition true at once and stop
    // pumping.
    done = false;
    std::thread failing([&] {
        // The exception has to be caught in the thread itself; one that leaves a std::thread's
        // function ends the process.
        try {
            engine.Get(probe, "broken");
        } catch (const ScriptException& e) {
            error = e.what();
        }
        done = true;
        DirectVoidCallOnUIThread([] {});
    });
    EXPECT_TRUE(EventLoop::RunUntil([&] { return done.load(); }, kGuardMs));
    failing.join();
    EXPECT_EQ(error, "UIProbe.broken: broken") << "the member's error comes back with its name";
}

TEST_F(UIMembers, AStuckUIThreadGivesType18AndTheCallNeverRuns)
{
    zuncore::threads::ManualClock clock;
    std::atomic<bool> finished{false};
    // Stays -1 if the call returns without throwing, which fails the comparison below.
    int type = -1;
    std::thread worker([&] {
        try {
            engine.Call(probe, "record", {Value(1)});
        } catch (const ScriptException& e) {
            type = e.GetType();
        }
        finished = true;
    });
    const unsigned advancedMs = AdvanceUntil(clock, [&] { return finished.load(); }, 10u * kGuardMs);
    worker.join();
    EXPECT_EQ(type, kScriptExceptionUIThreadTimeout);
    // Only a lower bound holds: the clock may already have moved some steps before the worker's
    // wait began.
    EXPECT_GE(advancedMs, kScriptUIThreadTimeoutMs);
    // Pumping now gives the abandoned call its chance to run; runs must stay at the 0 set in
    // SetUp.
    EventLoop::RunUntilIdle();
    EXPECT_EQ(UIProbe::runs.load(), 0);
}

TEST_F(UIMembers, TheCurrentObjectIsKeptUntilItIsNoLongerValid)
{
    ScriptObjectPtr first = engine.GetStatic("UIProbe", "current").GetScriptObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetScriptClassName(), "UIProbe");
    EXPECT_FALSE(first->IsFactoryObject());
    EXPECT_EQ(engine.GetStatic("UIProbe", "current").GetScriptObject(), first);

    // Taken while first exists, so it is already included in the number.
    const int live = UIProbe::sLive.load();
    UIProbe::sCurrentValid = false;
    const ScriptObjectPtr second = engine.GetStatic("UIProbe", "current").GetScriptObject();
    // Must be restored before the next lookup, or that lookup would replace second as well. The
    // flag would also stay false for later tests.
    UIProbe::sCurrentValid = true;
    // first is still held here, so its address can't be reused and the comparison really tells two
    // objects apart.
    EXPECT_NE(second, first);
    EXPECT_EQ(engine.GetStatic("UIProbe", "current").GetScriptObject(), second);
    // With L objects counted above, the replacement makes L + 1 while the local pointer keeps
    // first alive. Dropping that pointer brings the count back to L, which shows that it was the
    // last reference.
    EXPECT_EQ(UIProbe::sLive.load(), live + 1);
    first.reset();
    EXPECT_EQ(UIProbe::sLive.load(), live) << "the definition let go of the first one";
}

} // namespace
} // namespace zadtest
