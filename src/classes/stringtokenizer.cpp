// The word splitter shared by the console commands and the older ";"-separated preference string,
// the "#@#" escaping of the list separator, and the reading of that preference string.
#include <zunaudiodevice/audiodeviceclass.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace zunaudiodevice {

StringTokenizer::StringTokenizer(const zuncore::UTF16String& source, zuncore::UTF16String delimiters,
                                 bool skipRepeated)
    : mSource(source), mDelimiters(std::move(delimiters)), mPosition(0), mSkip(skipRepeated)
{
}

bool StringTokenizer::NextToken(zuncore::UTF16String& token)
{
    token.clear();
    if (mPosition == kEnd)
        return false;

    const std::uint64_t size = mSource.size();
    std::uint64_t stop = size;
    if (mPosition < size) {
        const auto found = mSource.find_first_of(mDelimiters, static_cast<std::size_t>(mPosition));
        if (found != zuncore::UTF16String::npos)
            stop = found;
        token.assign(mSource, static_cast<std::size_t>(mPosition), static_cast<std::size_t>(stop - mPosition));
    }
    mPosition = stop + 1;

    // Compares the one character at the position with the whole delimiter text, so only a single
    // delimiter character is ever skipped.
    if (mSkip) {
        while (mPosition < size && mDelimiters.size() == 1 && mSource[static_cast<std::size_t>(mPosition)] == mDelimiters[0])
            ++mPosition;
    }
    if (mPosition >= size)
        mPosition = kEnd;
    return true;
}

std::uint64_t StringTokenizer::CountTokens() const
{
    if (mSource.empty())
        return 0;
    StringTokenizer copy(mSource, mDelimiters, mSkip);
    zuncore::UTF16String token;
    std::uint64_t count = 0;
    while (copy.NextToken(token))
        ++count;
    return count;
}

zuncore::UTF16String ReplaceAll(zuncore::UTF16String text, const zuncore::UTF16String& find,
                                const zuncore::UTF16String& replacement)
{
    if (find.empty())
        return text;
    std::size_t at = text.find(find);
    while (at != zuncore::UTF16String::npos) {
        text.replace(at, find.size(), replacement);
        at = text.find(find, at + replacement.size());
    }
    return text;
}

zuncore::UTF16String EscapeListSeparator(const zuncore::UTF16String& text)
{
    return ReplaceAll(text, u";", kListSeparatorEscape);
}

zuncore::UTF16String UnescapeListSeparator(const zuncore::UTF16String& text)
{
    return ReplaceAll(text, kListSeparatorEscape, u";");
}

bool ReadPrefsValues(const zuncore::UTF16String& text, const zuncore::UTF16String& firstKey,
                     std::vector<zuncore::UTF16String>& values)
{
    values.clear();
    // Without skipping: an empty value (an output-only setup has no input name) keeps its place.
    StringTokenizer tokens(text, u";", false);
    zuncore::UTF16String token;
    bool found = false;
    while (tokens.NextToken(token)) {
        if (token == firstKey) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    // Value, key, value, key ...: the key tokens after the first are not compared.
    bool isValue = true;
    while (tokens.NextToken(token)) {
        if (isValue)
            values.push_back(token);
        isValue = !isValue;
    }
    if (isValue)
        values.emplace_back(); // the text ended on a key: its value is empty
    return true;
}

namespace {

float ParseSampleRate(const zuncore::UTF16String& text)
{
    constexpr float kFallback = 44100.0f;
    double value = 0.0;
    if (!zuncore::utility::StringToNumber(std::u16string_view(text.data(), text.size()), value))
        return kFallback;
    if (!std::isfinite(value) || value < 0.0 || value > double(std::numeric_limits<float>::max()))
        return kFallback;
    return static_cast<float>(value);
}

} // namespace

std::size_t ReadCommonPrefs(const std::vector<zuncore::UTF16String>& values, AudioDeviceClassPrefs& prefs)
{
    const auto value = [&](std::size_t i) -> zuncore::UTF16String {
        return i < values.size() ? values[i] : zuncore::UTF16String();
    };
    prefs.inputDeviceUID = UnescapeListSeparator(value(0));
    prefs.inputDeviceName = UnescapeListSeparator(value(1));
    prefs.outputDeviceUID = UnescapeListSeparator(value(2));
    prefs.outputDeviceName = UnescapeListSeparator(value(3));
    prefs.inputIsMaster = value(4) == u"1";
    prefs.sampleRate = ParseSampleRate(value(5));
    return values.size() < 6 ? values.size() : 6;
}

} // namespace zunaudiodevice
