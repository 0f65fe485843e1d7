#pragma once
// The password policy of a user's own password change: at least one number, one upper-case
// letter, one punctuation mark or symbol and three lower-case letters, by Unicode category.

#include <cstddef>
#include <string_view>

namespace users {

// Each code point counts in the first class it belongs to: number (N*), upper-case letter
// (Lu), punctuation or symbol (P*, S*), lower-case letter (Ll). Anything else (spaces,
// letters without case, title-case letters) is allowed and counts for nothing.
bool ValidatePassword(std::string_view utf8);

// Length in code points (the form's 16 to 64 characters); a malformed byte counts as one.
std::size_t CodePoints(std::string_view utf8);

}  // namespace users
