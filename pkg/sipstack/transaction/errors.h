#pragma once
// The two ways a transaction fails towards its user: a timeout (timer B/F) and a failed send.
// Both are common::Error values whose kind tells them apart; their text carries the key and
// the identity of the transaction and then the cause:
//   transaction.TxTimeoutError<transaction_key=... transaction_ptr=0x...>: transaction timed out

#include <string_view>

#include "pkg/common/error.h"

namespace sipstack::transaction {

enum class ErrorKind {
  kNone = 0,
  kTxTimeout,
  kTxTransport,
};

// An empty key or identity prints as "???".
common::Error TxTimeoutError(std::string_view cause, std::string_view tx_key, std::string_view tx_ptr);
common::Error TxTransportError(std::string_view cause, std::string_view tx_key, std::string_view tx_ptr);

inline bool IsTimeout(const common::Error& err) { return err.Is(ErrorKind::kTxTimeout); }
inline bool IsTransport(const common::Error& err) { return err.Is(ErrorKind::kTxTransport); }

}  // namespace sipstack::transaction
