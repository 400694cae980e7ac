// E-mail addresses as clients and the invitation file supply them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/mail_address.hpp"

using velmora::net::normalizeEmail;
using velmora::net::parseMailAddress;
using velmora::net::trimLowerUnicode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto lowered = trimLowerUnicode(raw);
  if (lowered) {
    // The address parser is only ever handed valid text.
    (void)parseMailAddress(*lowered);
    (void)parseMailAddress(raw);
  }

  auto email = normalizeEmail(raw);
  if (email) {
    // The kept form is a bare address within the length bounds that
    // normalizes to itself: the invitation list and the store rely on it.
    if (email->size() < 3 || email->size() > 254 ||
        email->find_first_of("\r\n\t") != std::string::npos) {
      std::abort();
    }
    auto again = normalizeEmail(*email);
    if (!again || *again != *email) {
      std::abort();
    }
    auto bare = parseMailAddress(*email);
    if (!bare || *bare != *email) {
      std::abort();
    }
  }
  return 0;
}
