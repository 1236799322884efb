#pragma once
// Localization keys are "path=English text". Without a translation the text after the first "="
// is the answer (the whole key when it has no "="). Thread-safe.
#include <zuncore/export.h>
#include <zuncore/utility/strings.h>

namespace zuncore::config {

class ZUNCORE_API Localizer {
public:
    static Localizer& Get();

    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // The localized wide text of a UTF-8 key. A null key gives "".
    UTF16String GetLocalizedString(const char* key) const;

    // Tests and hosts may add translations (key path before "=" -> text).
    void SetTranslation(const char* path, const UTF16String& text);
    void ClearTranslations();

private:
    Localizer();
    struct Impl;
    Impl* mImpl;
};

} // namespace zuncore::config
