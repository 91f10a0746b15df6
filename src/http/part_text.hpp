// A multipart part's content as text: decoded with the charset its Content-Type names, as form
// fields are read by browsers and servers alike.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::http::multipart {

enum class Charset : unsigned char { utf8, utf16le, utf16be, windows1252 };

// The charset a label names (ASCII letters in any case, blanks around it ignored): the UTF-8 and
// UTF-16 labels, and the Latin-1 family ("iso-8859-1", "latin1", "us-ascii", "windows-1252",
// ...), which is read as windows-1252. Nothing for any other label.
std::optional<Charset> charset_of_label(std::string_view label);

// The "charset" parameter of a media type (name in any case, value a token or a quoted string).
std::optional<std::string> charset_parameter(std::string_view content_type);

// The content decoded as UTF-8 text: a leading byte-order mark (UTF-8, UTF-16LE or UTF-16BE)
// decides the charset and is removed; otherwise the Content-Type's charset, UTF-8 when there is
// none or it is not one known here. Sequences that do not decode become U+FFFD.
std::string part_text(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace qvn::http::multipart
