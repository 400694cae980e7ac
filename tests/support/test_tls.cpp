/*
 * Builds a small PKI in memory with OpenSSL: a self-signed CA and a server certificate signed by
 * it, each on its own P-256 key. makeTestPki drives the helpers in order: key, common fields,
 * issuer name, extensions, and the signature last, because it covers everything set before it. The
 * results leave as PEM text, so no OpenSSL object outlives the call. A failed check throws, and
 * the unique_ptr aliases then free what was made so far.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <stdexcept>

namespace velmora::test {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// cert is the subject; issuer is where an authority key identifier is copied from, and for the CA
// both are the same object. The subject key identifier is hashed from cert's public key, which
// newCert has set by then. X509_add_ext stores a copy, so ext is still ours to free.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions are stored counting from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the number stays positive in DER without an extra leading zero byte, so
  // it fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so clocks a little apart still agree.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki makeTestPki(const std::vector<std::string>& names) {
  check(!names.empty(), "no names");
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), "velmora test CA");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be in place before the server certificate is built: its authority key identifier copies
  // this value.
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    san += san.empty() ? "" : ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  addExt(cert.get(), ca.get(), NID_subject_alt_name, san);
  addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");

  return TestPki{pem(ca.get()), pem(cert.get()), pem(key.get())};
}

}  // namespace velmora::test
