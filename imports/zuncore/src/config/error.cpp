/*
 * Turns a failed input check into an exception: ThrowError looks up the localized message,
 * converts it to UTF-8 and throws it with the condition text, a null condition being stored as
 * empty.
 */
#include <zuncore/config/error.h>
#include <zuncore/config/localizer.h>

namespace zuncore::config {

ContractViolation::ContractViolation(const std::string& message, const char* condition)
    : std::logic_error(message), mCondition(condition ? condition : "")
{
}

ContractViolation::~ContractViolation() = default;

void ThrowError(const char* condition)
{
    const UTF16String text = Localizer::Get().GetLocalizedString(kInputContractViolationKey);
    const UTF8String message = utility::UTF16to8(text);
    throw ContractViolation(std::string(message.data(), message.size()), condition);
}

} // namespace zuncore::config
