/*
 * Builds the two transaction failures through one helper, so both texts have the same layout: type
 * name, key and identity in angle brackets, then the cause. Callers tell them apart by kind, not
 * by text.
 */
#include "pkg/sipstack/transaction/errors.h"

#include <string>

#include "pkg/sipstack/log/fields.h"

namespace sipstack::transaction {
namespace {

// The kind and the type name arrive separately and nothing here ties them together, so each caller
// must pass a matching pair.
common::Error Make(ErrorKind kind, std::string_view type, std::string_view cause, std::string_view tx_key,
                   std::string_view tx_ptr) {
  auto or_unknown = [](std::string_view v) { return std::string(v.empty() ? "???" : v); };
  log::Fields fields{{"transaction_key", or_unknown(tx_key)}, {"transaction_ptr", or_unknown(tx_ptr)}};
  std::string text = "transaction.";
  text.append(type).append("<").append(fields.String()).append(">: ").append(cause);
  return common::Error(kind, std::move(text));
}

}  // namespace

common::Error TxTimeoutError(std::string_view cause, std::string_view tx_key, std::string_view tx_ptr) {
  return Make(ErrorKind::kTxTimeout, "TxTimeoutError", cause, tx_key, tx_ptr);
}

common::Error TxTransportError(std::string_view cause, std::string_view tx_key, std::string_view tx_ptr) {
  return Make(ErrorKind::kTxTransport, "TxTransportError", cause, tx_key, tx_ptr);
}

}  // namespace sipstack::transaction
