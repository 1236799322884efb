/*
 * Builds script exceptions from UTF-16 text, UTF-8 text or an error type; each route ends in the
 * UTF-16 constructor, which keeps both encodings so that what() returns a stored string.
 */
#include <zunscripting/scriptexception.h>

#include <string>

namespace zunscripting {

zuncore::UTF16String GetExceptionString(ScriptExceptionType type)
{
    switch (type) {
    case kScriptExceptionUnknown:
        return u"An unexpected error occurred while the function ran.";
    case kScriptExceptionUIThreadTimeout:
        return u"The function did not complete on the UI thread in time.";
    default:
        return zuncore::utility::UTF8to16("Script exception " + std::to_string(static_cast<int>(type)));
    }
}

ScriptException::ScriptException(const zuncore::UTF16String& text)
    : mText(text), mUTF8(zuncore::utility::UTF16to8(text).c_str()), mType(kScriptExceptionText)
{
}

ScriptException::ScriptException(const char* utf8Text)
    : ScriptException(zuncore::utility::UTF8to16(utf8Text ? utf8Text : ""))
{
}

// The constructor delegated to sets kScriptExceptionText, so the real type is put back here, after
// it has run.
ScriptException::ScriptException(ScriptExceptionType type) : ScriptException(GetExceptionString(type)) { mType = type; }

ScriptException::~ScriptException() = default;

const char* ScriptException::what() const noexcept { return mUTF8.c_str(); }

} // namespace zunscripting
