#pragma once
// A suite of tests, and test cases that run a member function of a fresh fixture object:
//
//   auto* suite = new zununittesting::TestSuite("mysuite");
//   suite->AddTest(new zununittesting::TestCase<MyTests>("First",
//       zununittesting::TestCaseBase<MyTests>(&MyTests::FirstTest)));
#include <zununittesting/export.h>
#include <zununittesting/test.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zununittesting {

class ZUNUNITTESTING_API TestSuite : public Test {
public:
    explicit TestSuite(std::string name);
    ~TestSuite() override;

    // Appends test (run after those added before); the suite owns it from now on. Null is ignored.
    void AddTest(Test* test);
    std::size_t GetTestCount() const { return mTests.size(); }
    Test* GetTest(std::size_t index) const { return index < mTests.size() ? mTests[index].get() : nullptr; }

    void Run(const TestContext& context) override;
    std::vector<Test*> GetCases() override;

private:
    std::vector<std::unique_ptr<Test>> mTests;
};

// The function a test case runs on its fixture type T.
template <class T>
class TestCaseBase {
public:
    using Function = void (T::*)(const TestContext&);

    explicit TestCaseBase(Function function) : mFunction(function) {}

    Function GetFunction() const { return mFunction; }
    void Invoke(T& fixture, const TestContext& context) const
    {
        if (mFunction)
            (fixture.*mFunction)(context);
    }

private:
    Function mFunction;
};

// A named test that runs its function on a new T (default-constructed) each time it runs.
template <class T>
class TestCase : public Test {
public:
    TestCase(std::string name, TestCaseBase<T> base) : Test(std::move(name)), mBase(base) {}

    void Run(const TestContext& context) override
    {
        // A member-function pointer call is compiled with a read of a vtable pointer at the
        // object (for a virtual target); an empty fixture gets room for it, so that GCC's bounds
        // and initialization checks have nothing to say.
        struct Fixture {
            T object{};
            void* room = nullptr;
        };
        const auto fixture = std::make_unique<Fixture>();
        mBase.Invoke(fixture->object, context);
    }

    const TestCaseBase<T>& GetBase() const { return mBase; }

private:
    TestCaseBase<T> mBase;
};

} // namespace zununittesting
