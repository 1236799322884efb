#pragma once
// Contract violations. ThrowError raises ContractViolation, a std::logic_error whose what() is the
// localized text of the input-contract key (UTF-8) and which carries the failed condition's text.
#include <zuncore/export.h>

#include <stdexcept>
#include <string>

namespace zuncore::config {

inline constexpr const char* kInputContractViolationKey =
    "$$$/zuncore/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!";

class ZUNCORE_API ContractViolation : public std::logic_error {
public:
    ContractViolation(const std::string& message, const char* condition);
    ~ContractViolation() override;

    // The text of the condition that did not hold ("" when none was given).
    const char* Condition() const noexcept { return mCondition.c_str(); }

private:
    std::string mCondition;
};

[[noreturn]] ZUNCORE_API void ThrowError(const char* condition);

} // namespace zuncore::config

// Throws the input-contract violation with the condition's text when it does not hold.
#define ZUNCORE_REQUIRE(condition)                          \
    do {                                                    \
        if (!(condition))                                   \
            ::zuncore::config::ThrowError(#condition);      \
    } while (false)
