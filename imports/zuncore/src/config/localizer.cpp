/*
 * Looks up UTF-16 translations by path and falls back on the default text carried in the key
 * itself.
 */
#include <zuncore/config/localizer.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zuncore::config {

struct Localizer::Impl {
    mutable std::mutex mutex;
    std::map<std::string, UTF16String, std::less<>> translations;
};

Localizer& Localizer::Get()
{
    static Localizer instance;
    return instance;
}

Localizer::Localizer()
{
    // Finished before the Localizer that points to it, so at exit it is destroyed after that
    // object.
    static Impl impl;
    mImpl = &impl;
}

UTF16String Localizer::GetLocalizedString(const char* key) const
{
    if (!key)
        return UTF16String();
    // The key "menu/open=Open" has the path "menu/open" and the fallback "Open". The first '='
    // splits, so "a=b=c" falls back on "b=c"; a key without '=' is both path and fallback.
    const char* equals = std::strchr(key, '=');
    const std::string_view path = equals ? std::string_view(key, static_cast<std::size_t>(equals - key)) : std::string_view(key);
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        const auto it = mImpl->translations.find(path);
        if (it != mImpl->translations.end())
            return it->second;
    }
    return utility::UTF8to16(equals ? equals + 1 : key);
}

void Localizer::SetTranslation(const char* path, const UTF16String& text)
{
    if (!path)
        return;
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->translations[path] = text;
}

void Localizer::ClearTranslations()
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->translations.clear();
}

} // namespace zuncore::config
