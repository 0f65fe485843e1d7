#pragma once
// Small text rules of the fmtp and attribute grammars: the common ones. Numbers are read
// strictly (decimal digits only, within the asked range) so that a hostile fmtp line can never
// overflow.

#include "pkg/common/text/text.h"

namespace medianegotiator {

using common::text::EqualFold;
using common::text::Lower;
using common::text::ParseInt;
using common::text::Upper;

}  // namespace medianegotiator
