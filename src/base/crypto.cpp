/*
 * Draws random bytes, hashes and authenticates through OpenSSL, and converts bytes to and from hex
 * and Base64. Both Base64 encoders go through encode64 and differ just in alphabet and padding.
 * The functions keep no state between calls, so they need no order. Only pbkdf2HmacSha256 reaches
 * outside: it calls CpuBudget::pace() as it works, which may put its thread to rest.
 */
#include "base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/cpu_budget.hpp"

namespace velmora {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::make("random source failed");
  }
  return out;
}

// bound must not be zero, as it is the divisor.
Result<std::uint64_t> randomBelow(std::uint64_t bound) {
  // Rejection sampling keeps the distribution uniform.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    auto r = randomBytes(8);
    if (!r.ok()) {
      return r.error();
    }
    std::uint64_t v = 0;
    for (unsigned char c : r.value()) {
      v = (v << 8) | c;
    }
    // limit is a multiple of bound, so each remainder is equally likely below it. With bound 10 it
    // is 18446744073709551610, and the six values from there up are drawn again; otherwise 0 to 5
    // would come up slightly more often.
    if (v < limit) {
      return v % bound;
    }
  }
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

// Only the contents are compared in constant time; a difference in length returns at once.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a negative char would be sign-extended and overwrite the
  // higher bits of v.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One byte left gives 8 bits, spread over two digits with zeros below: "M" (0x4D) becomes 19 and
  // 16, so "TQ", then "==" if padded. Two bytes left give three digits: "Ma" becomes "TWE" and one
  // "=".
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) {
      out.append("==");
    }
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) {
      out.push_back('=');
    }
  }
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kUrl, false); }
std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }

bool hexDecode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  if (text.size() % 2 != 0) {
    return false;
  }
  // Built aside so that a bad digit found late leaves out as it was.
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  out = std::move(bytes);
  return true;
}

bool base64Decode(std::string_view text, std::string& out) {
  // Unlike hexDecode, this clears out before reading, so text must not be a view of out, and a
  // failure may leave out partly filled. Empty text succeeds with empty out.
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. An "=" anywhere
      // else falls through to val, which refuses it, and a digit after padding, as in "TQ=A", is
      // refused by the pads test.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) {
        return false;
      }
      v[k] = val(c);
      if (v[k] < 0) {
        return false;
      }
    }
    // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one pad the bytes 0x4D and 0x61 are
    // written and the third is dropped.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

}  // namespace velmora

namespace velmora {

Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                     int iterations, std::size_t length) {
  constexpr std::size_t kBlock = SHA256_DIGEST_LENGTH;
  // Between slices the deriving thread may pause for its CPU budget.
  constexpr int kSlice = 4096;
  // The block number is 32 bits wide and starts at 1, so a longer output would make it wrap and
  // repeat blocks.
  if (iterations < 1 || length == 0 || length > kBlock * 0xffffffffULL) {
    return Error::make("invalid key derivation parameters");
  }
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty password is still a key: never hand the MAC a null pointer.
  static const unsigned char kNoKey = 0;
  const auto* key = password.empty() ? &kNoKey
                                     : reinterpret_cast<const unsigned char*>(password.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key, password.size(), params) != 1) {
    return Error::make("key derivation failed");
  }
  // One HMAC over the given parts, reusing the keyed state.
  auto hmac = [&](std::initializer_list<std::string_view> parts, unsigned char* out) {
    std::size_t n = 0;
    // A null key restarts the MAC with the key set above, so the password is not processed again
    // in each iteration.
    bool ok = EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1;
    for (std::string_view part : parts) {
      ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                                part.size()) == 1;
    }
    return ok && EVP_MAC_final(ctx.get(), out, &n, kBlock) == 1 && n == kBlock;
  };
  std::string out;
  out.reserve(length);
  unsigned char u[kBlock];
  unsigned char t[kBlock];
  for (std::uint32_t block = 1; out.size() < length; ++block) {
    // The block number enters the HMAC as four bytes, highest first, as PBKDF2 defines it; another
    // order would change every derived key.
    const char index[4] = {static_cast<char>(block >> 24), static_cast<char>(block >> 16),
                           static_cast<char>(block >> 8), static_cast<char>(block)};
    if (!hmac({salt, std::string_view(index, 4)}, u)) {
      return Error::make("key derivation failed");
    }
    // t gathers the XOR of all rounds and starts as the first, so one iteration skips the loop
    // below.
    std::memcpy(t, u, kBlock);
    for (int i = 2; i <= iterations; ++i) {
      // u is both input and output: the update has taken it in before the final call overwrites
      // it.
      if (!hmac({std::string_view(reinterpret_cast<const char*>(u), kBlock)}, u)) {
        return Error::make("key derivation failed");
      }
      for (std::size_t k = 0; k < kBlock; ++k) {
        t[k] ^= u[k];
      }
      // With 10000 iterations this pauses at most twice per block, at 4096 and 8192.
      if (i % kSlice == 0) {
        CpuBudget::pace();
      }
    }
    // The last block may be cut: length 40 takes 32 bytes of the first and 8 of the second.
    out.append(reinterpret_cast<const char*>(t), std::min(kBlock, length - out.size()));
  }
  // A plain memset could be optimised away, as neither array is read again.
  OPENSSL_cleanse(u, kBlock);
  OPENSSL_cleanse(t, kBlock);
  return out;
}

}  // namespace velmora
