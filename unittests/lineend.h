#pragma once
// Every line the self tests write ends with "\r\n" and a flush.
#include <zuncore/utility/strings.h>

#include <ostream>

namespace zunaudiodevice {

inline void WriteLineEnd(zuncore::UTF16StringStream& out)
{
    out << u"\r\n";
    out.flush();
}

inline void WriteLineEnd(std::ostream& out) { out << "\r\n" << std::flush; }

} // namespace zunaudiodevice
