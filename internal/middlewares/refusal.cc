/*
 * Maps a refusal to its HTTP status and an error's numeric kind back to a refusal, with internal
 * error as the fallback both ways.
 */
#include "internal/middlewares/refusal.h"

namespace middlewares {

int HttpStatus(Refusal refusal) {
  switch (refusal) {
    case Refusal::kBadRequest:
      return 400;
    case Refusal::kChallenge:
    case Refusal::kUnauthorized:
      return 401;
    case Refusal::kNotFound:
      return 404;
    case Refusal::kInternal:
      break;
  }
  return 500;
}

Refusal RefusalOf(const common::Error& error) {
  const int kind = error.KindValue();
  // The range test needs the enumerators to stay consecutive: kinds 1 to 5 convert, 0 or 6 becomes
  // kInternal.
  if (kind >= static_cast<int>(Refusal::kBadRequest) && kind <= static_cast<int>(Refusal::kInternal)) {
    return static_cast<Refusal>(kind);
  }
  return Refusal::kInternal;
}

}  // namespace middlewares
