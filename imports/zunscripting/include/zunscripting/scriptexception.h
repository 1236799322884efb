#pragma once
// The exception that script members throw to the engine: a text, or one of the library's
// exception types with its own text.
#include <zunscripting/export.h>

#include <zuncore/utility/strings.h>

#include <exception>
#include <string>

namespace zunscripting {

enum ScriptExceptionType : int {
    kScriptExceptionText = 0,             // made from a text
    kScriptExceptionUnknown = 16,         // an exception that was no ScriptException
    kScriptExceptionUIThreadTimeout = 18, // a call on the UI thread did not complete in time
};

// The text of an exception type ("Script exception <n>" for a type without one).
ZUNSCRIPTING_API zuncore::UTF16String GetExceptionString(ScriptExceptionType type);

class ZUNSCRIPTING_API ScriptException : public std::exception {
public:
    explicit ScriptException(const zuncore::UTF16String& text);
    explicit ScriptException(const char* utf8Text);
    explicit ScriptException(ScriptExceptionType type);
    ~ScriptException() override;

    // The text as UTF-8.
    const char* what() const noexcept override;
    const zuncore::UTF16String& GetText() const noexcept { return mText; }
    ScriptExceptionType GetType() const noexcept { return mType; }

private:
    zuncore::UTF16String mText;
    std::string mUTF8;
    ScriptExceptionType mType;
};

} // namespace zunscripting
