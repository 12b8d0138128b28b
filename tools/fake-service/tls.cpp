/*
 * Makes a throwaway TLS identity for a server on the loopback address: a fresh P-256 key and a
 * certificate signed with that same key, both returned as PEM text. The certificate is filled in
 * field by field, then given its extensions, and signed only once it is complete. Nothing is
 * written to disk here, and a failed step that is checked comes back as an error text instead of
 * an exception.
 */
#include "fake-service/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tovrel::fake {
namespace {

// One deleter for the three OpenSSL types, chosen by overload, so that every early return below
// releases what was made so far.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext stores
// a copy, so `ext` is freed here whether or not that worked; -1 appends it at the end.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::expected<http::TlsIdentity, std::string> make_loopback_identity() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("cannot generate the TLS key");
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!cert) return std::unexpected("cannot create the certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The clock serves as serial number, so certificates made in different seconds differ in it.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  // Starting an hour back lets a client whose clock is slightly behind accept it; it ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // Must come before the extensions: the "hash" subject key identifier is computed from this key.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tovrel fake service"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Self-signed and its own trust anchor, so it is marked as a CA as well.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash")) {
    return std::unexpected("cannot add the certificate extensions");
  }
  // The signature covers all the fields above, so a change after this point would invalidate it.
  // X509_sign returns the signature's length, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected("cannot sign the certificate");
  }
  std::unique_ptr<BIO, Free> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::unexpected("cannot write the certificate");
  }
  return http::TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace tovrel::fake
