#pragma once
// Random texts for Call-IDs, branches and tags. They must be unguessable (a predictable
// branch or tag lets an off-path attacker forge responses and BYEs), so they come from the
// operating system's CSPRNG, mapped onto the alphabet without modulo bias.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sipstack::util {

// Digits, then lower-case, then upper-case letters: index 0 is '0', 10 'a', 36 'A', 61 'Z'.
inline constexpr std::string_view kRandAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `n` characters of kRandAlphabet, each uniform (bytes from 248 up are drawn again).
std::string RandString(std::size_t n);

// A random (version 4) UUID as RFC 4122 writes it: 36 characters, lower-case hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 joined by "-". The one UUID maker of the process; from the
// CSPRNG, so identifiers cannot be guessed from earlier ones.
std::string NewUUIDv4();

// Fills `out` from the CSPRNG. Aborts the process if the kernel refuses: no fall-back to a
// weaker source.
void RandomBytes(std::span<unsigned char> out);

}  // namespace sipstack::util
