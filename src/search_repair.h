// Completing a result page so that simdjson's On-Demand reader starts on it
// and stops where the page as received stops.
//
// On-Demand (simdjson 3) starts only on a document whose strings are all
// closed and whose last token closes its root object. A page that broke off,
// or that turned malformed, is therefore read as a part of its body followed
// by a short tail:
//
// - the tail begins with what closes a string left open (`"`, or `""` when
//   the body ends in the middle of an escape);
// - then the stray token ` x`, which is neither a value nor a separator, so
//   that the reader fails at it whatever it expects there: no container that
//   is still open at the end of the body is ever read to its end;
// - then the `}` that closes the root. The reader never ends a container it
//   walks into at that brace, since it fails at the stray token first. A
//   container value taken by its brackets alone (raw_json()) can run over the
//   stray token, though: its text then runs past the end of the body, and
//   what the reader does after it is not to be trusted (it may end the
//   value's parent at the root's brace). The caller drops such a value and
//   stops there. A value passed over without being looked at is skipped
//   safely: the reader fails after it.
//
// The tests of this unit hold simdjson to these points on a page cut at every
// byte; a simdjson release that reads differently fails them.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace imgcollect {

// JSON white space: space, tab, line feed and carriage return.
bool IsJsonSpace(char c);

// What the reader is given for a page: `body`, then `tail`.
struct PageText {
  std::string_view body;  // the leading part of the page that is read
  std::string_view tail;  // "", " x}", "\" x}" or "\"\" x}"
};

// Finds the part of `body` to read and the tail that completes it. Strings
// are followed by their quotes and backslashes; brackets are only counted, so
// a closer that does not match its opener is left for the reader to find.
// The outcomes:
//
// - nothing: the body does not begin, after JSON white space, with `{` (a
//   top-level array, a scalar, no JSON at all): a page without links;
// - {the body up to and including the `}` that closes the root, ""}: the
//   root closes in the body; whatever follows it is cut off;
// - {the body up to a `]` that would close the root, " x}"}: the reader
//   fails where that `]` stood;
// - {the whole body, "\" x}"}: the body ends inside a string, and not in the
//   middle of an escape;
// - {the whole body, "\"\" x}"}: the body ends inside a string, right after
//   an odd run of backslashes;
// - {the whole body, " x}"}: the body ends outside strings with the root
//   still open.
std::optional<PageText> FindPageText(std::string_view body);

// The reader's input: `text.body` and `text.tail` one after the other in
// `storage`, followed by the padding that simdjson reads over. `storage` is
// kept by the caller from page to page; the view lives as long as it does
// and is not changed.
simdjson::padded_string_view PadPageText(const PageText& text, std::string& storage);

}  // namespace imgcollect
