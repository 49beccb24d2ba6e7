#include "web_failure.h"

#include <utility>

#include "common/mask.h"
#include "web_quote.h"

namespace imgcollect::web {

Piece Plain(std::string text) { return {Piece::Kind::kPlain, std::move(text), {}}; }
Piece Quoted(std::string text) { return {Piece::Kind::kQuoted, std::move(text), {}}; }
Piece AddressPiece(std::string text, AddressForm form) {
  return {Piece::Kind::kAddress, std::move(text), form};
}

Failure CauseOnly(std::string cause) { return Failure{{}, {}, {}, {Plain(std::move(cause))}}; }

Failure ParseFailure(const URLError& error, std::string_view text) {
  const bool fault_in_fragment = error.address.size() == text.size();
  Failure failure{"parse", std::string(text),
                  fault_in_fragment ? AddressForm::kAsGiven : AddressForm::kBeforeFragment,
                  {Plain(error.reason)}};
  if (error.has_piece) failure.cause.push_back(Quoted(error.piece));
  if (!error.reason_tail.empty()) failure.cause.push_back(Plain(error.reason_tail));
  return failure;
}

Cause AsCause(const Failure& failure) {
  Cause cause;
  if (!failure.operation.empty()) {
    cause.push_back(Plain(failure.operation + " "));
    cause.push_back(AddressPiece(failure.address, failure.form));
    cause.push_back(Plain(": "));
  }
  cause.insert(cause.end(), failure.cause.begin(), failure.cause.end());
  return cause;
}

namespace {

// The address as a failure shows it, before quoting.
std::string ShownAddress(const Piece& address, std::string_view hide) {
  const std::string masked = MaskAPIKey(address.text, hide);
  switch (address.form) {
    case AddressForm::kAsGiven:
      return MaskPassword(masked);
    case AddressForm::kBeforeFragment:
      return MaskPassword(std::string_view(masked).substr(0, masked.find('#')));
    case AddressForm::kWrittenBack:
      break;
  }
  WriteOptions options;
  options.mask_password = true;
  ParsedURL parsed = ParseURL(masked);
  if (!parsed) parsed = ParseURL(address.text);
  if (parsed) return MaskAPIKey(WriteURL(parsed.value(), options), hide);
  return MaskPassword(masked);
}

}  // namespace

Cause ParseCause(std::string label, std::string_view text, const URLError& error) {
  Cause cause{Plain(std::move(label)), AddressPiece(std::string(text), AddressForm::kAsGiven), Plain(": ")};
  const Cause parse = AsCause(ParseFailure(error, text));
  cause.insert(cause.end(), parse.begin(), parse.end());
  return cause;
}

std::string Describe(const Failure& failure, std::string_view hide) {
  std::string text;
  for (const Piece& piece : AsCause(failure)) {
    switch (piece.kind) {
      case Piece::Kind::kPlain:
        text += piece.text;
        break;
      case Piece::Kind::kQuoted:
        text += Quote(MaskAPIKey(piece.text, hide));
        break;
      case Piece::Kind::kAddress:
        text += Quote(ShownAddress(piece, hide));
        break;
    }
  }
  return MaskAPIKey(text, hide);
}

}  // namespace imgcollect::web
