// Text from the web on its way to a terminal. A title or address may hold control characters;
// printed raw, an escape sequence in it could move the cursor, retitle the window or rewrite
// what the user sees. Everything a command prints that came from a page, the parsing service
// or a server goes through one of these.
//
//   std::cout << TerminalSafe(AnsiToUtf8(resolution.title)) << '\n';
//   line.Print("video 1/2: " + TerminalSafe(title));
//   std::cout << TerminalSafeJson(object.dump()) << '\n';
#pragma once

#include <string>
#include <string_view>

namespace flvgrab {

// UTF-8 text with every control character shown as a visible escape, everything else as it
// is: C0 controls (tab and line ends included) and DEL as "\x1b", "\x09", "\x7f"; C1 controls
// (U+0080 to U+009F) as "\u009b"; a byte that is not part of valid UTF-8 as "\xNN". The result
// holds no control character and is valid UTF-8, and it is its own fixed point: escaping it
// again changes nothing.
std::string TerminalSafe(std::string_view utf8);

// The same for a serialised JSON document, keeping it valid JSON with the same values: DEL and
// C1 controls inside strings become "\u007f" and "\u0080" ... "\u009f" escapes (a JSON writer
// already escapes C0). Bytes that are not valid UTF-8 become "\ufffd".
std::string TerminalSafeJson(std::string_view json);

}  // namespace flvgrab
