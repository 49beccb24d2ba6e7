// Failures of the web client, kept as their parts (what was being done, on
// which address, and why) and made into their text in one place, where every
// address and quoted piece is masked before it is quoted.
//
//   Get "http://u:***@host/a%20b": failed to parse Location header "x y": parse "x y": ...
//   ^op  ^address (its form)       ^cause: plain, quoted and address pieces, nested failures
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web_url.h"

namespace imgcollect::web {

// How a failure shows an address. In every form a password shows as "***".
enum class AddressForm {
  kAsGiven,         // the text as it came
  kBeforeFragment,  // the text cut before its first "#"
  kWrittenBack,     // parsed and written back: scheme in lower case, path encoded
};

// One piece of a cause: plain text, a text in double quotes, or an address in
// double quotes.
struct Piece {
  enum class Kind { kPlain, kQuoted, kAddress };
  Kind kind = Kind::kPlain;
  std::string text;
  AddressForm form = AddressForm::kAsGiven;  // kAddress
};
using Cause = std::vector<Piece>;

Piece Plain(std::string text);
Piece Quoted(std::string text);
Piece AddressPiece(std::string text, AddressForm form);

// `operation` ("Get", "parse") on `address`, failed because of `cause`. A
// failure without operation is its cause alone (a read failure).
struct Failure {
  std::string operation;
  std::string address;
  AddressForm form = AddressForm::kAsGiven;
  Cause cause;
};

// A cause given as plain text alone.
Failure CauseOnly(std::string cause);

// The address parser's complaint about `text` (the whole text it was given):
// parse "<text>": <reason>, the text cut before "#" unless the fault lies
// behind it.
Failure ParseFailure(const URLError& error, std::string_view text);

// A failure as the cause of another, its pieces kept apart.
Cause AsCause(const Failure& failure);

// `label` "<text>": parse "<text>": <reason>, for a text that the address
// parser refused where another address was wanted (a Location, a proxy).
Cause ParseCause(std::string label, std::string_view text, const URLError& error);

// The failure's text: "<operation> <address>: <cause>", or the cause alone.
// `hide` shows as "***" wherever it occurs; in addresses and quoted pieces it
// is replaced before quoting (and, in an address, before the address is cut
// or written back), so that no part of it shows. Empty `hide`: nothing hidden.
std::string Describe(const Failure& failure, std::string_view hide);

}  // namespace imgcollect::web
